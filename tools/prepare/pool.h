// A pool of helper processes that prepare images while their caller goes on
// with other work.
//
// Each helper is a program (in practice the caller's own, run again in a
// helper mode) that serves tasks on its standard input and answers on its
// standard output through serve(). Decoding happens in the helpers: the
// decoding library's process-wide state (its error buffer, its caches) is
// then one image's, and an image that crashes the decoder costs that image
// only. The pool keeps one task in hand per helper, queues the rest, and is
// driven from one thread: poll the descriptors of poll_fds() for reading,
// then take() what has come back.
//
// A helper that ends (crash, kill) fails the task it held with a reason
// naming how it ended; the next task starts a fresh helper. The helpers
// ignore SIGINT (the caller decides what Ctrl-C means), die with their
// parent, and are ended by PID when the pool goes.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace prepare {

// One task: an id of the caller's and the texts the helper's work needs.
struct task_t {
  uint64_t id = 0;
  std::vector<std::string> fields;
};

// What came of a task. `status` is the work's own code, or kHelperLost.
struct outcome_t {
  uint64_t id = 0;
  int status = 0;
  uint64_t value = 0;
  std::string text;
};

// Status of a task whose helper ended before it answered (text: how).
constexpr int kHelperLost = -1;

// The helper's side: reads tasks from `in`, answers each with `work`'s
// outcome on `out`, until `in` ends. Returns the helper's exit status (0
// at the end of the input, 1 on a broken stream).
int serve(int in, int out, const std::function<outcome_t(const task_t&)>& work);

// The number of processors this process may run on (at least 1).
size_t usable_processors();

class pool {
 public:
  // `argv`: the helper's program and arguments; `helpers`: at most this
  // many run at once (at least 1). Helpers start when tasks come.
  pool(std::vector<std::string> argv, size_t helpers);
  ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  void submit(task_t task);
  // Tasks submitted whose outcome has not been taken yet.
  size_t pending() const { return pending_; }
  // Appends a pollfd (POLLIN) for every helper at work.
  void poll_fds(std::vector<pollfd>& fds) const;
  // Outcomes that have arrived (never waits); hands queued tasks on.
  std::vector<outcome_t> take();
  // Ends every helper by PID and waits for them; tasks still out are lost.
  void stop();
  // PIDs of the helpers running now.
  std::vector<pid_t> pids() const;

 private:
  struct helper_t {
    pid_t pid = -1;
    int to = -1, from = -1;  // its standard input and output, our ends
    bool busy = false;
    uint64_t task = 0;
    std::string received;
  };
  bool start(helper_t& h, std::string& error);
  void end(helper_t& h, std::vector<outcome_t>* lost);
  void hand_on(std::vector<outcome_t>& out);

  std::vector<std::string> argv_;
  std::vector<helper_t> helpers_;
  std::deque<task_t> queue_;
  size_t pending_ = 0;
};

}  // namespace prepare
