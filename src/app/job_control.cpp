/*
 * Checks the control word first, then sends it through app.state and turns the outcome into an
 * Answer.
 */
#include "src/app/job_control.h"

namespace velmora::app {

Answer control_job(App& app, std::string_view action) {
  if (action != "pause" && action != "resume" && action != "cancel") {
    return std::unexpected(std::string(kUnknownOperation));
  }
  return to_answer(jobs::send_control_word(app.state, action));
}

}  // namespace velmora::app
