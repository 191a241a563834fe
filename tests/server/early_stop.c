// A library drovi-dashboard's start-up test (dashboard_start_test.cpp) preloads into the
// program: while the program's libraries are being initialised, before main and its signal
// watcher, it sends the process SIGTERM, at once when DROVI_EARLY_STOP_MICROSECONDS is 0, else
// from a thread of its own that many microseconds later (a stop at an early moment of the
// program's own start, after the dynamic loader's work, which no program can guard). The
// thread blocks every signal itself, so the signal goes to the program's own threads as their
// masks say. Without the variable it does nothing.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void* stopLater(void* microseconds) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  const long wait = (long)microseconds;
  struct timespec pause = {wait / 1000000, (wait % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  kill(getpid(), SIGTERM);
  return NULL;
}

__attribute__((constructor)) static void sendEarlyStop(void) {
  const char* text = getenv("DROVI_EARLY_STOP_MICROSECONDS");
  if (text == NULL) return;
  const long microseconds = strtol(text, NULL, 10);
  if (microseconds <= 0) {
    kill(getpid(), SIGTERM);
    return;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attributes, stopLater, (void*)microseconds);
  pthread_attr_destroy(&attributes);
}
