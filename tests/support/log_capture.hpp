// Installs the process-wide logger with its console captured, for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/log_setup.hpp"
#include "base/log_writer.hpp"
#include "support/temp_dir.hpp"

namespace test_support {

class LogCapture {
 public:
  // `filter` decides which events reach the capture (the application's defaults unless given).
  explicit LogCapture(base::LogFilter filter = base::LogFilter::defaults()) {
    base::LogWriterOptions options;
    options.logs_dir = dir_.path();
    options.filter = std::move(filter);
    options.console = [this](std::string_view text) {
      std::lock_guard lock(lock_);
      text_ += text;
    };
    EXPECT_TRUE(base::init_logging(std::move(options)));
  }
  ~LogCapture() { base::stop_logging(); }
  std::string text() {
    base::flush_logging();
    std::lock_guard lock(lock_);
    return text_;
  }

 private:
  TempDir dir_;
  std::mutex lock_;
  std::string text_;
};

}  // namespace test_support
