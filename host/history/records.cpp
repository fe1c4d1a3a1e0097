/*
 * Maps each message state to the text stored for it and back.
 */
#include "host/history/records.hpp"

namespace vorn::host::history {

std::string_view state_name(State state) {
  switch (state) {
    case State::sending:
      return "sending";
    case State::sent:
      return "sent";
    case State::received:
      return "received";
    case State::failed:
      return "failed";
  }
  return "sent";
}

std::optional<State> state_named(std::string_view name) {
  // Compares against every name in turn; an unknown name gives no state.
  for (auto state : {State::sending, State::sent, State::received, State::failed})
    if (state_name(state) == name) return state;
  return std::nullopt;
}

}  // namespace vorn::host::history
