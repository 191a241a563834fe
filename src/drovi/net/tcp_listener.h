#pragma once
// TcpListener: a TCP listener whose connections each carry one request and one answer, for
// the program's two HTTP servers (the webhook and the dashboard).
//
// Listening: the constructor binds and listens at once, on 127.0.0.1 or on every interface
// (IPv6 and IPv4 alike where the system has IPv6), with address reuse; a port of 0 takes a
// free one, which port() reports. A failure to bind throws std::system_error with the
// system's description ("bind: Address already in use").
//
// Reading: every connection is read in steps of at most `maxRead` bytes, through one scratch
// space of the listener's, into a buffer of its own that holds only the bytes read (so a
// connection that sends little takes little memory, however large `maxRead`). After each step the read handler gets the
// connection and what has been read (the whole buffer, how many bytes the step added, whether the peer has ended its
// data or the read failed, and a note of the handler's own). It answers readMore, or stopReading once it has answered
// the connection or taken it over to answer later. A connection whose peer ends its data while the handler still wants
// more is closed without an answer. A connection that is still being read and brings no byte for `idleTimeout` is
// closed without an answer, and so is one still being read `requestDeadline` after its first byte, however steadily its
// bytes come (a request must arrive whole within that time); one that has stopped being read is never closed for
// either, however long its answer takes to be made.
//
// Answering: TcpConnection::sendAndClose sends one final message and closes the connection
// (bytes the peer sent and nobody read are drained for up to `idleTimeout` first, so that
// the closing does not reset the connection before the peer has the answer). An answer that
// makes no progress for `idleTimeout` (its peer reads nothing, so the system takes no more of
// it) is given up: the connection is closed with the answer cut short. A large body that many
// connections send alike (a file served as it is) is sent from one shared copy, or from where
// it lies for the life of the program (the program's own files), never copied per connection
// and counted against no bound, so any number of peers may download it at once.
//
// Timers, per state of a connection: being read, the idle time and the request's deadline;
// sending its answer, the idle time between two steps of progress; drained after its answer,
// the idle time. Taken over by the handler (its answer being made), none of the listener's:
// the owner answers or closes it, and bounds its own work.
//
// Threads: one thread of the listener runs every accept, read, timer and send, one at a
// time (a strand is the serial queue); the read handler runs there and must not block.
// sendAndClose and close may be called from any thread.
//
// Connections: Options::maxOpen caps how many are open at once; at the cap a new one closes
// the oldest that has not sent a whole head, else one answered, else one whose answer is
// stalled (see there).
//
// Memory: the answers' own copies (made per request) are bounded together
// (Options::maxAnswerBytes). Room goes to peers that read: an answer that would take them
// beyond the bound is sent in the place of answers that have moved no byte for
// Options::yieldStall, cut short, the one that moved least recently first, as many as it
// needs; only when those cannot make room is it not sent, and Options::overBound goes out in
// its place (a "busy, try again" answer). An answer that moves is never cut for the bound.
// When the last open connection closes, memory the allocator holds free is handed back to
// the system (releaseFreedMemory), so that a burst of connections does not stay in the
// process's resident size.
//
// Stopping (stop(), also the destructor): stops accepting, closes connections still being
// read, those draining and those taken over and not answered, and lets answers already being
// sent finish while they move, for at most Options::stopGrace; one that has moved no byte for
// Options::stopStall (or the idle time if shorter) is cut short, at once when it already has
// not. hurry() (any thread, while stop() waits or before it) cuts short every answer still
// being sent, so the stop returns at once. Then the thread is joined.
// Connections taken over are the owner's: answer them before stopping. One answered after
// the stop is closed without its answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace drovi {

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // The peer's numeric address ("127.0.0.1", "::1", "::ffff:192.168.1.4").
  virtual const std::string& peerAddress() const = 0;
  // Sends `bytes` as the connection's last message, then closes it, whether or not the send
  // succeeded. Only the first call of sendAndClose or close counts. Any thread.
  virtual void sendAndClose(std::string bytes) = 0;
  // The same with a message of two parts: `head`, copied as any message, then `lasting`, sent
  // from where it lies and never copied. `lasting` must stay valid and unchanged as long as
  // the program runs (constant data compiled into it), so that a stalled peer holds no copy.
  virtual void sendAndClose(std::string head, std::string_view lasting) = 0;
  // The same with `shared` (not null) as the second part: one copy that every connection
  // sending it holds a reference to, kept while any does; counted against no bound.
  virtual void sendAndClose(std::string head, std::shared_ptr<const std::string> shared) = 0;
  // Closes the connection without an answer. Any thread.
  virtual void close() = 0;
};

enum class ReadStep { readMore, stopReading };

class TcpListener {
 public:
  // How long a connection may go on being read after its first byte, unless Options say.
  static constexpr std::chrono::milliseconds kRequestDeadline{30000};

  struct Options {
    std::uint16_t port = 0;
    bool allInterfaces = false;  // false: 127.0.0.1 only
    std::size_t maxRead = 65536;
    // The most the first read step of a connection takes (0: maxRead); the read handler sets
    // the limit of the later steps (Reading::readLimit). A server that checks a request's head
    // before its body reads small steps until the head is in.
    std::size_t firstRead = 0;
    // Connections open at once (0: no cap). At the cap a new connection makes room: the oldest
    // connection still being read whose head is not whole yet (Reading::headWhole), judged on
    // every byte its peer has sent (bytes that wait unread are read first), is closed
    // unanswered; else the oldest one that has had its answer and waits for its peer to close;
    // else, of those sending their answer, the one whose answer last made progress the longest
    // ago (a peer that reads nothing makes none), closed with its answer cut short. So
    // connections that send nothing, never end their head, or never read their answer, cannot
    // hold out a client that sends a request. Connections taken over by the handler and not
    // answered yet never make room: when none can, the new one waits, unread, until one
    // closes, and no other is accepted meanwhile (those that come wait in the system's queue
    // of the listening socket, costing this process nothing).
    std::size_t maxOpen = 0;
    // How long a connection may bring no byte while it is read, take no byte of its answer
    // while it is sent, or send nothing while it is drained.
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds requestDeadline = kRequestDeadline;
    // Told, on the listener's thread, the text of an exception a read handler or another of
    // the listener's handlers let out (that connection is closed unanswered, and the listener
    // goes on). Unset: the text goes to standard error.
    std::function<void(const std::string&)> onError;
    // The system's send buffer of every connection accepted (SO_SNDBUF; 0: the system's own,
    // which grows as the connection needs). Tests make it small, so that an answer larger
    // than it waits on its peer instead of vanishing into the system at once.
    std::size_t sendBuffer = 0;
    // The most the copies of answers being sent may take together (answerBytes(); 0: no
    // bound): the copied part of each (sendAndClose's `bytes` or `head`), counted from the
    // call of sendAndClose until the answer is sent or cut. An answer that would take them
    // beyond it while any other holds a copy (one alone is always sent) takes the room of
    // answers whose peers have taken no byte for `yieldStall`: these are cut short, the one
    // that moved least recently first, as few as make room, and the new one is sent. When
    // those cannot make room (together), none is cut and the connection is answered
    // `overBound` instead, which counts for nothing. So peers that read nothing cannot hold
    // the room against peers that read (nor pile up answers in memory: their idle time ends
    // them), and peers that read, however slowly, keep theirs. The copy of an answer that does
    // not fit waits for that judgement on the listener's thread (a moment) uncounted.
    std::size_t maxAnswerBytes = 0;
    std::string overBound;
    // How long an answer must have moved no byte to give up its room at the bound to a new
    // one. Its peer is then taken to read nothing: a peer that reads takes bytes as soon as
    // its buffers have room, milliseconds apart, and a segment lost four times in a row
    // leaves it still for 3 s (resent after 0.2, 0.4, 0.8 and 1.6 s). A peer that reads slowly through a large
    // receive buffer may take no byte for longer (16 s measured for 250 kB/s on loopback),
    // but it yields only after every answer that has been still longer, such as those of
    // peers that have read nothing since their answer began. Short, so that a client turned
    // away with "busy" finds room again a few seconds later (Retry-After: 2 and once more).
    std::chrono::milliseconds yieldStall{5000};
    // A stop lets answers that still move go on for at most this long, then cuts them short.
    std::chrono::milliseconds stopGrace{30000};
    // Once stopping, an answer that has moved no byte for this long (or the idle time, if
    // shorter) is cut short: its peer is taken to read nothing. A peer that reads steadily
    // but slowly through a large receive buffer takes bytes in bursts, its window shut in
    // between until much of the buffer is free again (16 s measured for 250 kB/s on
    // loopback): a shorter wait would cut it.
    std::chrono::milliseconds stopStall{20000};
  };

  // What one connection has read so far, handed to the read handler after every read step.
  struct Reading {
    std::string buffer;     // every byte read so far
    std::size_t added = 0;  // how many of them the last step brought
    bool ended = false;     // the peer has ended its data, or the read failed
    std::size_t mark = 0;   // the handler's own note between its calls (0 at first)
    // The most the next step reads (0: maxRead); Options::firstRead at first, then the
    // handler's to set.
    std::size_t readLimit = 0;
    // Set by the handler once the request's head is whole (its body may still come): from
    // then on the connection is not the first closed to make room at the cap.
    bool headWhole = false;
  };

  // Runs on the listener's thread after every read step (see the top of this file).
  using ReadHandler = std::function<ReadStep(const std::shared_ptr<TcpConnection>& connection, Reading& reading)>;

  TcpListener(const Options& options, ReadHandler onRead);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port bound (the free one chosen for a port of 0).
  std::uint16_t port() const;
  // The bytes the buffers of the connections still being read take (their capacity): the
  // memory of requests in progress. Any thread; 0 once stopped.
  std::size_t heldBytes() const;
  // The connections open now (accepted and not closed yet). Any thread.
  std::size_t openConnections() const;
  // The bytes the answers still being sent hold as copies of their own (their capacity):
  // bytes sent from where they lie (sendAndClose's `lasting`) take none. Any thread; 0 once
  // stopped.
  std::size_t answerBytes() const;

  // Takes no new connection from now on (those accepted go on). Calling it again does nothing.
  void stopAccepting();
  // See the top of this file. Calling it again does nothing.
  void stop();
  // Cuts short every answer still being sent, now if stop() has begun, else as soon as it
  // does: a stop asked for twice ends at once. Any thread; does nothing once stop() returned.
  void hurry();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drovi
