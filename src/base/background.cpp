#include "base/background.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/memory_reserve.hpp"

namespace base {

namespace background_detail {

constexpr Logger kLog{"quorvel_app_lib::base::jobs"};
constexpr std::string_view kEndedText = "background job ended by an exception";
constexpr std::string_view kOutOfMemoryText = "background job ended: out of memory";

bool is_cancellation(const std::exception& failure) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace background_detail

// Every failure of a job ends here once logged. Memory that ran out in the job spent the reserve
// its unwinding used: it is set aside again, or at the next failure or request when the memory
// cannot be had yet.
void log_job_out_of_memory(JobName name) noexcept {
  log_write_unallocated(LogLevel::Error, background_detail::kLog.target(),
                        background_detail::kOutOfMemoryText, "job", name.text);
  rearm_memory_reserve();
}

void log_job_failure(JobName name, const std::exception& failure) noexcept {
  namespace d = background_detail;
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return log_job_out_of_memory(name);
  const LogLevel level = d::is_cancellation(failure) ? LogLevel::Debug : LogLevel::Error;
  try {
    log_write(level, d::kLog.target(), d::kEndedText, {{"job", name.text}, {"what", failure.what()}});
  } catch (...) {
    // The line could not be made: the job's name without its cause.
    log_write_unallocated(level, d::kLog.target(), d::kEndedText, "job", name.text);
  }
  rearm_memory_reserve();
}

void log_job_failure(JobName name, std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    log_job_out_of_memory(name);
  } catch (const std::exception& e) {
    log_job_failure(name, e);
  } catch (...) {
    log_write_unallocated(LogLevel::Error, background_detail::kLog.target(), background_detail::kEndedText,
                          "job", name.text);
    rearm_memory_reserve();
  }
}

}  // namespace base
