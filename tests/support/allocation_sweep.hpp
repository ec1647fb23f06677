// Failing each allocation of a piece of work in turn (failing_allocation.hpp), in child processes:
// a child runs the work for n = first, first + 1, ... with the n-th allocation failing and writes
// each outcome to a report, until the work makes fewer than n allocations. A child that ends
// otherwise (std::terminate, a signal) names the n it was at, and the next child goes on from n + 1.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.hpp"
#include "support/failing_allocation.hpp"

namespace test_support {

struct AllocationSweep {
  std::uint64_t allocations = 0;        // of the work without a failure, as the first child counted them
  std::uint64_t reached = 0;            // the n the work no longer reached
  std::map<std::string, int> outcomes;  // of the n that ended as the work says they may
  std::vector<std::string> failures;    // "<n>: <what happened>" for the others
};

// In a child: `allocations` (the work's without a failure) on the report's first line, then a line
// "<n> <outcome>" for each n from `first` on, `attempt(n)` being the outcome or nothing once the
// n-th allocation was not reached ("done <n>"). Returns the exit status.
template <class Attempt>
int attempts_from(std::uint64_t first, std::uint64_t allocations, const std::filesystem::path& report,
                  Attempt attempt) {
  std::ofstream out(report);
  out << "allocations " << allocations << std::endl;
  for (std::uint64_t n = first;; ++n) {
    const std::optional<std::string> outcome = attempt(n);
    if (!outcome) {
      out << "done " << n << std::endl;
      return 0;
    }
    out << n << " " << *outcome << std::endl;
  }
}

// Every n in turn: `child(first)` runs in a child process (its exit status is what it returns,
// its report `report`), again from the next n after each that ended otherwise, up to `most_failures`
// of those. `allowed(outcome)` says whether an outcome may be.
template <class Child, class Allowed>
AllocationSweep sweep_allocations(const std::filesystem::path& report, Child child, Allowed allowed,
                                  std::size_t most_failures = 20,
                                  std::chrono::milliseconds deadline = std::chrono::minutes(5)) {
  AllocationSweep sweep;
  std::uint64_t first = 1;
  while (sweep.failures.size() < most_failures) {
    std::filesystem::remove(report);
    const pid_t pid = ::fork();
    if (pid < 0) {
      sweep.failures.push_back("fork failed");
      break;
    }
    if (pid == 0) {
      // Nothing the child throws may reach the test runner it was copied from.
      int code = 4;
      try {
        code = child(first);
      } catch (...) {
      }
      ::_exit(code);
    }
    const int status = wait_child(pid, deadline);
    std::istringstream lines(file_text(report));
    std::uint64_t next = first;
    bool done = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string head, outcome;
      words >> head;
      std::getline(words >> std::ws, outcome);
      if (head == "allocations") {
        if (first == 1) std::istringstream(outcome) >> sweep.allocations;
      } else if (head == "done") {
        std::istringstream(outcome) >> sweep.reached;
        done = true;
      } else {
        next = std::stoull(head) + 1;
        if (allowed(outcome))
          ++sweep.outcomes[outcome];
        else
          sweep.failures.push_back(head + ": " + outcome);
      }
    }
    if (done && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    sweep.failures.push_back(std::to_string(next) + ": " + child_failure(status));
    first = next + 1;
  }
  return sweep;
}

// The sweep of a read that, whichever allocation fails, gives what it gives without a failure
// ("same") or lets std::bad_alloc reach its caller ("bad_alloc"); anything else it gives is a
// failure ("other <what>"), as is a child that ends otherwise. In each child `read` runs once
// unfailed (the first read of a type describes it once for all), once counted, then for each n.
template <class Read>
AllocationSweep sweep_same_or_bad_alloc(const std::filesystem::path& report, Read read) {
  auto child = [&](std::uint64_t first) {
    read();
    count_allocations_on_this_thread(true);
    fail_allocation(0);
    const std::string plain = read();
    return attempts_from(first, stop_counting_allocations(), report,
                         [&](std::uint64_t n) -> std::optional<std::string> {
                           std::string got;
                           fail_allocation(n);
                           try {
                             got = read();
                           } catch (const std::bad_alloc&) {
                             got = "bad_alloc";
                           }
                           stop_counting_allocations();
                           if (!allocation_failed()) return std::nullopt;
                           if (got == plain) return "same";
                           if (got == "bad_alloc") return got;
                           return "other " + got.substr(0, 300);
                         });
  };
  return sweep_allocations(
      report, child, [](const std::string& outcome) { return outcome == "same" || outcome == "bad_alloc"; });
}

// The sweep for a failure message: its failures one a line.
inline std::string failures_text(const AllocationSweep& sweep) {
  std::string text;
  for (const auto& failure : sweep.failures) text += "\n  " + failure;
  return text;
}

}  // namespace test_support
