// The open connections of one server, and which of them may be closed to keep descriptors and
// memory bounded. Private to server.cpp.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tavin::http::detail {

// Idle kept-alive connections kept at most; beyond them the longest idle one is closed.
inline constexpr size_t kMaxIdle = 1024;

// Each connection is in one of three states: waiting for its head (from the accept, or from the
// first bytes of a later request; also while the server drains a body its handler left unread),
// idle (kept alive between requests) or busy (its head is complete; never closed from outside
// until it is idle again). A closed connection is shut down here; whoever serves it (its event
// loop, or the pool thread that has it) sees the end and calls remove(), which closes the
// descriptor. Any thread may call any method.
class Registry {
 public:
  // A connection just accepted, waiting for its first head. When descriptors run short, one
  // other connection is closed to make room: the longest idle, or if none is idle the one whose
  // head has waited longest.
  void add(int fd);

  // The connection waits for its next request. Beyond kMaxIdle idle ones the longest idle is closed.
  void idle(int fd);

  // The next request's bytes arrive: its head is awaited. False when it was closed while idle.
  bool awaitingHead(int fd);

  // Its head is complete. False when it was closed while the head was awaited.
  bool busy(int fd);

  // A busy connection waits on its client again (for a body its handler left unread): it may be
  // closed to make room like one waiting for its head, until busy() is called again.
  void waiting(int fd);

  // The connection's thread is done with it: forgets it and closes the descriptor. When the count
  // falls back to a few connections after many, or after many have come and gone, the memory the
  // allocator keeps is handed back to the system.
  void remove(int fd);

  // Accepting failed for want of descriptors: closes one connection as add() does, without
  // waiting for it to go. False when none could be closed.
  bool makeRoom();

 private:
  enum class State { head, idle, busy };
  struct Entry {
    State state = State::head;
    std::list<int>::iterator at;  // its place in heads_ or idle_, unless busy
    bool closed = false;          // shut down from here
  };
  void move(Entry& e, int fd, State to);  // with mu_ held
  bool closeOne(int except);              // with mu_ held

  std::mutex mu_;
  std::unordered_map<int, Entry> fds_;
  std::list<int> heads_;  // awaiting a head, the longest waiting first
  std::list<int> idle_;   // idle, the longest idle first
  size_t peak_ = 0;       // most connections at once since memory was last handed back
  size_t ended_ = 0;      // connections removed since then
};

}  // namespace tavin::http::detail
