// The runtime library's state of one program run, passed to every built-in.
#pragma once

#include "kq-runtime/input.h"
#include "kq-runtime/screen.h"
#include "kq-runtime/traps.h"

namespace kqruntime {

// Built fresh for every program of a RUN chain; nothing carries over. Move-only (the screen is).
struct RuntimeContext {
  TextScreen screen;
  InputQueue input;
  TrapTable traps;

  // Set only by deliver_input_event. interrupt_requested: a user break, the run ends as
  // Interrupted and every wait for input gives up. input_closed: the host's input ended for good.
  bool interrupt_requested = false;
  bool input_closed = false;

  // Further components of the run state (print state, soft keys, currency text, file table, ISAM
  // state, directory listing, command line, clock settings, RND state, text buffer) go here.
};

}  // namespace kqruntime
