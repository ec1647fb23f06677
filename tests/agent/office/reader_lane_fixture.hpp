// Reads of the document reader child as the application makes them, for tests that call the
// readers themselves: on a DocReaderLane, awaited on a runtime's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "agent/office/doc_reader.hpp"
#include "base/runtime.hpp"

namespace office_test {

inline base::Runtime& reader_runtime() {
  static base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  return runtime;
}

inline agent::office::DocReaderLane& reader_lane() {
  static agent::office::DocReaderLane lane;
  return lane;
}

// Awaits one read of reader_lane() on the runtime and answers its result.
template <class T>
T await_read(boost::asio::awaitable<T> read) {
  return boost::asio::co_spawn(reader_runtime().executor(), std::move(read), boost::asio::use_future).get();
}

inline auto read_text(agent::office::DocReaderCall call, agent::office::TextKind kind,
                      std::filesystem::path path, std::size_t budget) {
  return await_read(reader_lane().read_text(std::move(call), kind, std::move(path), budget));
}

inline auto render_pages(agent::office::DocReaderCall call, std::filesystem::path path,
                         std::size_t page_limit, std::int32_t target_width, std::uint64_t byte_budget) {
  return await_read(
      reader_lane().render_pages(std::move(call), std::move(path), page_limit, target_width, byte_budget));
}

inline auto read_sheets(agent::office::DocReaderCall call, std::filesystem::path path, std::size_t max_rows,
                        std::size_t max_cols, agent::office::SheetTextCaps caps = {}) {
  return await_read(reader_lane().read_sheets(std::move(call), std::move(path), max_rows, max_cols, caps));
}

inline auto read_slides(agent::office::DocReaderCall call, std::filesystem::path path,
                        std::size_t slide_chars, std::size_t total_chars) {
  return await_read(reader_lane().read_slides(std::move(call), std::move(path), slide_chars, total_chars));
}

}  // namespace office_test
