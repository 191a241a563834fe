#include "drovi/net/tcp_listener.h"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "drovi/platform/error_text.h"
#include "drovi/platform/memory.h"

namespace drovi {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

class Connection;

void acceptNext(const std::shared_ptr<TcpListener::State>& state);
void admit(const std::shared_ptr<TcpListener::State>& state, const std::shared_ptr<Connection>& connection);
bool makeRoomAtCap(TcpListener::State& state);
void cutEveryConnection(TcpListener::State& state);
bool yieldRoom(TcpListener::State& state, std::size_t bytes);

}  // namespace

struct TcpListener::State {
  Options options;
  ReadHandler onRead;
  asio::io_context io{1};
  Strand strand{io.get_executor()};
  tcp::acceptor acceptor{strand};
  asio::steady_timer acceptRetry{strand};
  asio::steady_timer trimTimer{strand};
  asio::steady_timer graceTimer{strand};  // a stop's end for answers that still move
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::uint16_t port = 0;

  // On the strand only.
  std::vector<std::weak_ptr<Connection>> connections;  // in the order they were accepted
  std::size_t open = 0;                                // connections started and not closed yet
  // Accepted at the cap when none could make room: started at the next close; no other
  // connection is accepted meanwhile.
  std::shared_ptr<Connection> waiting;
  std::vector<char> scratch;  // every read lands here first (maxRead bytes once used)
  bool accepting = true;
  bool stopping = false;

  // What the buffers of connections being read take (heldBytes()), and the copies of the
  // answers being sent (answerBytes()).
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> answers{0};
  // `open`, for openConnections().
  std::atomic<std::size_t> openNow{0};

  // Whether the thread still takes work: answers given after the stop are closed at once;
  // and whether it has been joined (hurry() then has nothing to cut).
  std::mutex runningMutex;
  bool running = false;
  bool joined = false;
  std::atomic<bool> stopped{false};
  std::atomic<bool> hurried{false};  // hurry() was called: a stop cuts every answer at once

  // Whether `bytes` more copied bytes fit beside the `now` held: within the bound, or alone.
  bool fits(std::size_t now, std::size_t bytes) const {
    const std::size_t bound = options.maxAnswerBytes;
    return bound == 0 || now == 0 || (bytes <= bound && now <= bound - bytes);
  }

  // Counts `bytes` of a copied answer in `answers` unless that takes them beyond the bound
  // while others hold copies. Any thread.
  bool reserveAnswer(std::size_t bytes) {
    std::size_t now = answers.load();
    for (;;) {
      if (!fits(now, bytes)) return false;
      if (answers.compare_exchange_weak(now, now + bytes)) return true;
    }
  }

  // Reports a handler's exception through options.onError (or on standard error).
  void report(const std::exception_ptr& error) noexcept {
    const std::string text = errorText(error);
    try {
      if (options.onError) {
        options.onError(text);
        return;
      }
    } catch (...) {
      // catch-all: report: the report itself failed; standard error takes it instead
    }
    std::fprintf(stderr, "Server: %s\n", text.c_str());
  }
};

namespace {

using State = TcpListener::State;

class Connection final : public TcpConnection, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<State> state)
      : state_(std::move(state)), socket_(state_->strand), timer_(state_->strand) {}

  tcp::socket& socket() { return socket_; }

  const std::string& peerAddress() const override { return peer_; }

  void sendAndClose(std::string bytes) override { answer(std::move(bytes), std::string_view(), nullptr); }

  void sendAndClose(std::string head, std::string_view lasting) override { answer(std::move(head), lasting, nullptr); }

  void sendAndClose(std::string head, std::shared_ptr<const std::string> shared) override {
    const std::string_view body = shared ? std::string_view(*shared) : std::string_view();
    answer(std::move(head), body, std::move(shared));
  }

  void close() override {
    if (answered_.exchange(true)) return;
    std::lock_guard<std::mutex> guard(state_->runningMutex);
    if (!state_->running) return;  // the stop closes it on the strand (onStop)
    asio::post(state_->strand, [self = shared_from_this()] { self->closeNow(); });
  }

  // Strand only, from here on.

  void start() {
    std::error_code error;
    const tcp::endpoint peer = socket_.remote_endpoint(error);
    if (!error) peer_ = peer.address().to_string();
    // Reads wait for the socket to be readable, then take what is there without blocking.
    socket_.non_blocking(true, error);
    if (state_->options.sendBuffer != 0) {
      socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(state_->options.sendBuffer)), error);
    }
    reading_.readLimit = state_->options.firstRead;
    ++state_->open;
    ++state_->openNow;
    armTimer();
    read();
  }

  // The listener is stopping: closes a connection that is not sending its answer; one that is
  // goes on while it moves, with the stop's shorter wait for progress (armTimer), and is cut
  // short at once when it has already waited that long.
  void onStop() {
    if (phase_ != Phase::sending) {
      closeNow();
      return;
    }
    armTimer();
    if (timer_.expiry() <= asio::steady_timer::clock_type::now()) closeNow();
  }

  // Reads, before the connection is judged at the cap, whatever its peer has sent that waits
  // unread while its head is not whole: a request that came while the listener was busy (as
  // when many connect at once) is then seen whole, and is not taken for a connection that sends
  // nothing. Each step is an ordinary read step, the handler's as any other.
  void catchUp() {
    while (phase_ == Phase::reading && !reading_.headWhole) {
      std::error_code error;
      const std::size_t waiting = socket_.available(error);
      if (error || waiting == 0) return;
      readStep();
    }
  }

  // Which connections make room at the cap, first to last; the others never do.
  enum class Room { headNotWhole, answered, sending, never };
  Room room() const {
    if (phase_ == Phase::reading && !reading_.headWhole) return Room::headNotWhole;
    if (phase_ == Phase::draining) return Room::answered;
    if (phase_ == Phase::sending) return Room::sending;
    return Room::never;
  }

  // While sending: when its answer last made progress (or began to be sent).
  asio::steady_timer::time_point progressed() const { return progressed_; }

  // The bytes of its own copy an answer being sent holds against the bound while part of that
  // copy is still to be sent; 0 otherwise (one whose copy the system has taken whole, such as
  // the head of a shared body, would make room in name only if cut).
  std::size_t copyHeld() const { return phase_ == Phase::sending && sent_ < outgoing_.size() ? answerHeld_ : 0; }

  // Closes this connection to make room for a new one, or at the end of a stop: unanswered,
  // or its answer cut short.
  void makeRoom() { closeNow(); }

  // Closes a connection accepted but never started (it waited for room; the listener stops).
  void discard() {
    phase_ = Phase::closed;
    answered_ = true;
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  enum class Phase { reading, takenOver, sending, draining, closed };

  // Any thread, once, from the first sendAndClose: the answer's copy is counted against the
  // bound, then sent on the strand. One that does not fit is judged there: stalled answers
  // yield their room to it (yieldRoom), else the listener's overBound answer goes in its
  // place. A body sent from where it lies or from a shared copy counts for nothing and is
  // never refused: it is no copy of this connection's.
  void answer(std::string head, std::string_view body, std::shared_ptr<const std::string> keeper) {
    if (answered_.exchange(true)) return;
    std::size_t counted = head.capacity();
    bool fits = true;
    if (!body.empty()) {
      state_->answers.fetch_add(counted);  // the head of a body no connection copies: never refused
    } else {
      fits = state_->reserveAnswer(counted);
    }
    std::lock_guard<std::mutex> guard(state_->runningMutex);
    if (!state_->running) {
      // The stop closes this connection on the strand (onStop), unanswered.
      if (fits) state_->answers.fetch_sub(counted);
      return;
    }
    asio::post(state_->strand, [self = shared_from_this(), head = std::move(head), body, keeper = std::move(keeper),
                                counted, fits]() mutable {
      if (!fits && !yieldRoom(*self->state_, counted)) {
        head = self->state_->options.overBound;
        counted = 0;
      }
      self->send(std::move(head), body, std::move(keeper), counted);
    });
  }

  // Keeps the listener's count of held bytes up to date with what this connection has read,
  // while it is being read; nothing after.
  void accountHeld() {
    const std::size_t now = phase_ == Phase::reading ? reading_.buffer.capacity() : 0;
    if (now > held_) state_->held.fetch_add(now - held_);
    if (now < held_) state_->held.fetch_sub(held_ - now);
    held_ = now;
  }

  // The answer's copy no longer counts against the bound (sent, or cut short).
  void releaseAnswer() {
    state_->answers.fetch_sub(answerHeld_);
    answerHeld_ = 0;
  }

  // Waits until the socket has bytes (or its end), rather than reading into a buffer of
  // maxRead bytes per connection: a connection holds only what it has been sent. One wait at a
  // time: a step taken meanwhile (catchUp) leaves the wait already there.
  void read() {
    if (waitPending_) return;
    waitPending_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](std::error_code error) {
      self->waitPending_ = false;
      if (self->phase_ != Phase::reading) return;  // closed meanwhile (idle, deadline, stopping)
      self->readStep(error);
    });
  }

  // One read step: what the socket has (at most the read limit), then the handler. `error` is
  // the wait's.
  void readStep(std::error_code error = {}) {
    std::size_t count = 0;
    if (!error) {
      std::vector<char>& scratch = state_->scratch;
      if (scratch.empty()) scratch.resize(state_->options.maxRead == 0 ? 1 : state_->options.maxRead);
      const std::size_t limit = reading_.readLimit == 0 ? scratch.size() : std::min(reading_.readLimit, scratch.size());
      count = socket_.read_some(asio::buffer(scratch.data(), limit), error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        read();
        return;
      }
      reading_.buffer.append(scratch.data(), count);
    }
    reading_.added = count;
    reading_.ended = static_cast<bool>(error);
    if (count > 0) {
      if (!deadline_) deadline_ = asio::steady_timer::clock_type::now() + state_->options.requestDeadline;
      armTimer();
    }
    ReadStep step = ReadStep::readMore;
    try {
      step = state_->onRead(shared_from_this(), reading_);
    } catch (...) {
      // catch-all: request: a handler's error is reported and ends its connection
      state_->report(std::current_exception());
      closeNow();
      return;
    }
    if (phase_ != Phase::reading) return;
    if (step == ReadStep::stopReading) {
      phase_ = Phase::takenOver;
      accountHeld();
      timer_.cancel();
      return;
    }
    accountHeld();
    if (reading_.ended) {
      closeNow();
      return;
    }
    read();
  }

  // Sends the answer a step at a time, as the system takes it: each step that moves bytes
  // re-arms the idle timer, so a peer that reads nothing has the connection closed after the
  // idle time, its answer cut short.
  void send(std::string head, std::string_view lasting, std::shared_ptr<const std::string> keeper,
            std::size_t counted) {
    answerHeld_ = counted;
    if (phase_ == Phase::closed) {
      releaseAnswer();
      return;
    }
    phase_ = Phase::sending;
    reading_ = TcpListener::Reading{};
    outgoing_ = std::move(head);
    lasting_ = lasting;
    keeper_ = std::move(keeper);
    sent_ = 0;
    accountHeld();
    progressed_ = asio::steady_timer::clock_type::now();
    armTimer();
    sendStep();
  }

  void sendStep() {
    // What is left: the rest of the copied part, then of the lasting one.
    const std::size_t fromHead = std::min(sent_, outgoing_.size());
    const std::size_t fromLasting = sent_ - fromHead;
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(outgoing_.data() + fromHead, outgoing_.size() - fromHead),
        asio::buffer(lasting_.data() + fromLasting, lasting_.size() - fromLasting)};
    socket_.async_write_some(rest, [self = shared_from_this()](std::error_code error, std::size_t count) {
      self->afterSendStep(error, count);
    });
  }

  void afterSendStep(std::error_code error, std::size_t count) {
    if (phase_ != Phase::sending) return;  // closed meanwhile (stalled, made room, failed)
    if (error) {
      closeNow();
      return;
    }
    sent_ += count;
    if (count > 0) {
      progressed_ = asio::steady_timer::clock_type::now();
      armTimer();
    }
    if (sent_ < outgoing_.size() + lasting_.size()) {
      sendStep();
      return;
    }
    afterSend();
  }

  void afterSend() {
    std::string().swap(outgoing_);
    lasting_ = {};
    keeper_.reset();
    releaseAnswer();
    if (state_->stopping) {
      closeNow();
      return;
    }
    phase_ = Phase::draining;
    accountHeld();
    // Half-close, then read what the peer still sends until it closes: closing with unread
    // bytes would reset the connection and could take the answer from the peer.
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armTimer();
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainSpace_), [self = shared_from_this()](std::error_code error, std::size_t) {
      if (self->phase_ != Phase::draining) return;
      if (error) {
        self->closeNow();
        return;
      }
      self->drain();
    });
  }

  // The idle time-out from now; while reading, no later than the deadline of the request;
  // once the listener stops, the stop's wait for progress from the answer's last progress (an
  // answer still moving goes on).
  void armTimer() {
    std::chrono::milliseconds limit = state_->options.idleTimeout;
    auto from = asio::steady_timer::clock_type::now();
    if (state_->stopping) {
      limit = std::min(limit, state_->options.stopStall);
      if (phase_ == Phase::sending) from = progressed_;
    }
    auto expiry = from + limit;
    if (phase_ == Phase::reading && deadline_ && *deadline_ < expiry) expiry = *deadline_;
    timer_.expires_at(expiry);
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
      if (error) return;  // re-armed or cancelled
      // A wait that had already finished when the timer was re-armed still arrives here.
      if (self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      if (self->phase_ != Phase::takenOver) self->closeNow();
    });
  }

  void closeNow() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    answered_ = true;
    timer_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    reading_ = TcpListener::Reading{};
    std::string().swap(outgoing_);
    lasting_ = {};
    keeper_.reset();
    accountHeld();
    releaseAnswer();
    --state_->openNow;
    if (--state_->open == 0) {
      if (state_->stopping) {
        state_->graceTimer.cancel();  // nothing left to wait for
      } else {
        trimSoon(state_);
      }
    }
    // A place is free again: the connection that waited for one takes it, and the next is
    // accepted.
    if (state_->waiting && !state_->stopping) {
      const std::shared_ptr<Connection> next = std::move(state_->waiting);
      state_->waiting.reset();
      admit(state_, next);
      if (state_->accepting) acceptNext(state_);
    }
  }

  // Once no connection has been open for a moment, hands the memory the allocator holds
  // free back to the system: what a burst of connections took does not stay resident.
  static void trimSoon(const std::shared_ptr<State>& state) {
    state->trimTimer.expires_after(std::chrono::seconds(1));
    state->trimTimer.async_wait([state](std::error_code error) {
      if (!error && state->open == 0 && !state->stopping) releaseFreedMemory();
    });
  }

  std::shared_ptr<State> state_;  // keeps the io_context alive while the connection lives
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string peer_;
  std::optional<asio::steady_timer::time_point> deadline_;  // set by the first byte read
  TcpListener::Reading reading_;
  std::size_t held_ = 0;                       // what this connection counts in State::held
  std::size_t answerHeld_ = 0;                 // and in State::answers
  std::string outgoing_;                       // the copied part of the answer
  std::string_view lasting_;                   // the part sent from where it lies (or from keeper_)
  std::shared_ptr<const std::string> keeper_;  // the shared copy lasting_ lies in, if any
  std::size_t sent_ = 0;                       // bytes of the two parts sent so far
  asio::steady_timer::time_point progressed_;
  std::array<char, 16384> drainSpace_{};
  Phase phase_ = Phase::reading;
  bool waitPending_ = false;           // a wait for the socket to be readable is under way
  std::atomic<bool> answered_{false};  // the first sendAndClose or close counts
};

void acceptNext(const std::shared_ptr<State>& state) {
  // Not make_shared: the list's weak references would keep a closed connection's whole
  // storage (its drain space) until the next accept prunes them.
  std::shared_ptr<Connection> connection(new Connection(state));
  state->acceptor.async_accept(connection->socket(), [state, connection](std::error_code error) {
    if (!state->accepting || error == asio::error::operation_aborted) return;
    if (error) {
      // Out of open files or a connection that went before it was taken: try again shortly
      // rather than spin on the error.
      state->acceptRetry.expires_after(std::chrono::milliseconds(50));
      state->acceptRetry.async_wait([state](std::error_code waitError) {
        if (!waitError && state->accepting) acceptNext(state);
      });
      return;
    }
    std::erase_if(state->connections, [](const std::weak_ptr<Connection>& held) { return held.expired(); });
    if (state->options.maxOpen != 0 && state->open >= state->options.maxOpen && !makeRoomAtCap(*state)) {
      state->waiting = connection;  // the next close starts it and accepts again
      return;
    }
    admit(state, connection);
    acceptNext(state);
  });
}

// At the cap: closes the oldest connection whose head is not whole (judged on what its peer
// has sent, read first where it waits unread), else the oldest answered one still waiting for
// its peer to close, else the one sending its answer whose answer has gone the longest without
// progress. False when none can go: every open connection has its head whole, or is taken
// over by the handler.
bool makeRoomAtCap(State& state) {
  std::shared_ptr<Connection> answered;
  std::shared_ptr<Connection> stalled;
  for (const std::weak_ptr<Connection>& held : state.connections) {
    std::shared_ptr<Connection> connection = held.lock();
    if (!connection) continue;
    connection->catchUp();
    // Read to its end, or refused by the handler, it may have closed: that is the room.
    if (state.open < state.options.maxOpen) return true;
    const Connection::Room room = connection->room();
    if (room == Connection::Room::headNotWhole) {
      connection->makeRoom();
      return true;
    }
    if (room == Connection::Room::answered && !answered) answered = connection;
    if (room == Connection::Room::sending && (!stalled || connection->progressed() < stalled->progressed())) {
      stalled = connection;
    }
  }
  const std::shared_ptr<Connection>& going = answered ? answered : stalled;
  if (!going) return false;
  going->makeRoom();
  return true;
}

// At the bound of copies, for a new answer of `bytes` that does not fit: the answers holding
// copies that have moved no byte for Options::yieldStall are cut short, the one that moved
// least recently first, as many as the new one needs, and it is counted in their place. True
// when it is; false, cutting none, when those answers together cannot make room for it (an
// answer that moves is never cut for a new one).
bool yieldRoom(State& state, std::size_t bytes) {
  const auto stillSince = asio::steady_timer::clock_type::now() - state.options.yieldStall;
  std::vector<std::shared_ptr<Connection>> stalled;
  for (const std::weak_ptr<Connection>& held : state.connections) {
    std::shared_ptr<Connection> connection = held.lock();
    if (connection && connection->copyHeld() != 0 && connection->progressed() <= stillSince) {
      stalled.push_back(std::move(connection));
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const std::shared_ptr<Connection>& one, const std::shared_ptr<Connection>& other) {
              return one->progressed() < other->progressed();
            });
  const std::size_t now = state.answers.load();
  std::size_t freed = 0;
  std::size_t going = 0;
  const auto left = [&] { return now - std::min(now, freed); };
  while (!state.fits(left(), bytes) && going < stalled.size()) freed += stalled[going++]->copyHeld();
  if (!state.fits(left(), bytes)) return false;
  for (std::size_t i = 0; i < going; ++i) stalled[i]->makeRoom();
  return state.reserveAnswer(bytes);
}

// The end of a stop: every connection still open is closed, answers cut short.
void cutEveryConnection(State& state) {
  const std::vector<std::weak_ptr<Connection>> open = std::move(state.connections);
  state.connections.clear();
  for (const std::weak_ptr<Connection>& held : open) {
    if (std::shared_ptr<Connection> connection = held.lock()) connection->makeRoom();
  }
  state.graceTimer.cancel();
}

void admit(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection) {
  state->connections.push_back(connection);
  connection->start();
}

}  // namespace

TcpListener::TcpListener(const Options& options, ReadHandler onRead) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = options;
  state.onRead = std::move(onRead);

  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  if (options.allInterfaces) {
    std::error_code noIPv6;
    state.acceptor.open(tcp::v6(), noIPv6);
    if (!noIPv6) {
      state.acceptor.set_option(asio::ip::v6_only(false), noIPv6);
      endpoint = tcp::endpoint(tcp::v6(), options.port);
    }
    if (noIPv6) {
      std::error_code ignored;
      state.acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), options.port);
    }
  }
  if (!state.acceptor.is_open()) state.acceptor.open(endpoint.protocol());
  state.acceptor.set_option(tcp::acceptor::reuse_address(true));
  state.acceptor.bind(endpoint);
  state.acceptor.listen();
  state.port = state.acceptor.local_endpoint().port();

  state.running = true;
  state.work.emplace(state.io.get_executor());
  asio::post(state.strand, [held = state_] { acceptNext(held); });
  State* raw = state_.get();
  state.thread = std::thread([raw] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // catch-all: thread: a handler's exception ends only that handler's work; the loop goes on.
        raw->report(std::current_exception());
      }
    }
  });
}

TcpListener::~TcpListener() { stop(); }

std::uint16_t TcpListener::port() const { return state_->port; }

std::size_t TcpListener::heldBytes() const { return state_->held.load(); }

std::size_t TcpListener::openConnections() const { return state_->openNow.load(); }

std::size_t TcpListener::answerBytes() const { return state_->answers.load(); }

void TcpListener::stopAccepting() {
  State& state = *state_;
  std::lock_guard<std::mutex> guard(state.runningMutex);
  if (!state.running) return;
  asio::post(state.strand, [&state] {
    state.accepting = false;
    std::error_code ignored;
    state.acceptor.close(ignored);
    state.acceptRetry.cancel();
    if (state.waiting) state.waiting->discard();  // never taken: turned away like the rest
    state.waiting.reset();
  });
}

void TcpListener::stop() {
  State& state = *state_;
  if (state.stopped.exchange(true)) return;
  asio::post(state.strand, [&state] {
    state.stopping = true;
    state.accepting = false;
    std::error_code ignored;
    state.acceptor.close(ignored);
    state.acceptRetry.cancel();
    state.trimTimer.cancel();
    if (state.waiting) state.waiting->discard();
    state.waiting.reset();
    std::erase_if(state.connections, [](const std::weak_ptr<Connection>& held) { return held.expired(); });
    for (const std::weak_ptr<Connection>& held : state.connections) {
      if (std::shared_ptr<Connection> connection = held.lock()) connection->onStop();
    }
    if (state.hurried) {
      cutEveryConnection(state);
      return;
    }
    if (state.open == 0) return;
    // Answers that still move have until the grace's end; the last to close cancels it.
    state.graceTimer.expires_after(state.options.stopGrace);
    state.graceTimer.async_wait([&state](std::error_code error) {
      if (!error) cutEveryConnection(state);
    });
  });
  {
    std::lock_guard<std::mutex> guard(state.runningMutex);
    state.running = false;
  }
  state.work.reset();
  if (state.thread.joinable()) state.thread.join();
  std::lock_guard<std::mutex> guard(state.runningMutex);
  state.joined = true;
}

void TcpListener::hurry() {
  State& state = *state_;
  state.hurried = true;
  std::lock_guard<std::mutex> guard(state.runningMutex);
  if (state.joined) return;
  // Runs after the stop's own step when that was posted first; before it, it finds nothing
  // stopping and the stop's step reads `hurried` instead.
  asio::post(state.strand, [&state] {
    if (state.stopping) cutEveryConnection(state);
  });
}

}  // namespace drovi
