// A scripted update server on 127.0.0.1 (a free port) with a thread of its own: the manifest at
// "/tilvaron-updates/latest.json", a package at "/packages/tilvaron" served with range requests
// (206, 416 past the end, or 200 when told to ignore ranges; an answer can be cut after some of
// its bytes), and "/tilvaron-updates/report", whose bodies it keeps. Every answer closes its
// connection.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  std::string package_url() const;

  // The manifest's answer: status and body (204 sends no body).
  void set_manifest(unsigned status, std::string body);
  void set_package(std::string bytes);
  // The next package answers send only this many body bytes and then close (once).
  void cut_next_package_after(std::size_t bytes);
  void ignore_ranges(bool ignore);
  // Range requests are answered 206 from this offset, whatever offset they ask for; nothing: from
  // the one asked for.
  void answer_ranges_from(std::optional<std::size_t> offset);
  // 206 answers give their total as "*" (unknown).
  void hide_range_total(bool hide);
  void set_report_status(unsigned status);

  // The Range header of every package request ("" when none came).
  std::vector<std::string> package_ranges() const;
  // The path and query of every manifest request.
  std::vector<std::string> manifest_targets() const;
  std::vector<std::string> report_bodies() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakes
