// Waiting for SIGINT or SIGTERM in a server whose threads must not be
// interrupted by them. Construct a StopSignals before starting any thread:
// it blocks both signals in the calling thread, and the threads started
// after inherit the mask, so that the signals stay pending until wait()
// takes one.
//
//   const velnora_examples::StopSignals stop;  // first, on the main thread
//   velnora::HttpEndpoint endpoint(options);   // its threads start here
//   stop.wait();                               // until SIGINT or SIGTERM
//
// Thread safety: wait() may be called from any thread; the mask is set
// once, by the constructor, and left as it is by the destructor.

#ifndef VELNORA_EXAMPLES_STOP_SIGNALS_H_
#define VELNORA_EXAMPLES_STOP_SIGNALS_H_

#include <pthread.h>

#include <csignal>

namespace velnora_examples {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Blocks until SIGINT or SIGTERM is pending and takes it; returns which.
  int wait() const {
    int signal = 0;
    sigwait(&signals_, &signal);
    return signal;
  }

 private:
  sigset_t signals_{};
};

}  // namespace velnora_examples

#endif  // VELNORA_EXAMPLES_STOP_SIGNALS_H_
