#include <signal.h>

#include "run/run.h"

int main(int argc, char** argv) {
  // A stop asked for at any moment of the run is the run's to honour.
  catch_stop_signals();
  // A reader that goes away (a pager quit early) must not kill the run
  // between two moves, nor at exit before the buffered log reaches the disk:
  // standard output then just stops taking text and the log stays complete.
  signal(SIGPIPE, SIG_IGN);
  return run_skerrow(argc, argv);
}
