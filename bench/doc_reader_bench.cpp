// What the document reader child's confinement costs at its start: one small read (a Word document
// and a two-page PDF) by the reader child as the application starts it (a cleared environment, its
// Landlock rule set made and put on between fork and exec, no new privileges, the PDF readers loaded
// ahead, the system-call filter), against the same executable started the same way that reads the
// same document unconfined. The runs alternate, so that both see the same load; the medians and
// their ratio are printed, and what making the rule set alone costs the parent.
//
//   build/bench/doc_reader_bench [runs]   (default 40 of each)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/office/doc_reader.hpp"
#include "agent/office/doc_reader_sandbox.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/pdf_pages.hpp"
#include "base/landlock.hpp"
#include "base/process.hpp"

namespace doc_reader_bench {

using Clock = std::chrono::steady_clock;

// The unconfined baseline's private argument: the same read, its text written to standard output.
constexpr const char* kPlainReaderArg = "--bench-unconfined-reader";

int serve_plain(std::string_view kind, const std::filesystem::path& path) {
  const auto text = kind == "pdf" ? agent::office::pdf_text(path) : agent::office::docx_text(path);
  if (!text) return 1;
  return ::write(STDOUT_FILENO, text->data(), text->size()) == static_cast<ssize_t>(text->size()) ? 0 : 1;
}

enum class Confined : bool { No, Yes };

// One start of this executable with `args`, read to the end of its output and reaped; a confined one
// under the reader's Landlock rule set for `document`, made in the time measured.
double run_once(const std::vector<std::string>& args, Confined confined,
                const std::filesystem::path& document) {
  base::SpawnOptions options;
  options.argv = {"/proc/self/exe"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = std::filesystem::path("/");
  options.env_base = base::EnvBase::Empty;
  options.env = agent::office::reader_environment();
  options.stdout_mode = base::StdioMode::Pipe;
  const auto started = Clock::now();
  base::UniqueFd ruleset;
  if (confined == Confined::Yes) {
    auto made = agent::office::reader_ruleset(document);
    if (!made) {
      std::fprintf(stderr, "no rule set: %s\n", made.error().text().c_str());
      std::exit(1);
    }
    ruleset = std::move(*made);
    options.landlock_ruleset = ruleset.get();
  }
  auto child = base::ChildProcess::spawn(options);
  ruleset.reset();
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().text().c_str());
    std::exit(1);
  }
  const auto out = child->take_stdout();
  char chunk[65536];
  std::size_t got = 0;
  while (true) {
    const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // the pipe is non-blocking: wait for it
      pollfd ready{out.get(), POLLIN, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto status = child->wait();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!status || !status->success() || got == 0) {
    std::fprintf(stderr, "a read failed\n");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void compare(const char* name, std::string_view kind, const std::filesystem::path& document, int runs) {
  const std::vector<std::string> confined{agent::office::kDocReaderArg, "text", std::string(kind),
                                          document.string(), "1000"};
  const std::vector<std::string> plain{kPlainReaderArg, std::string(kind), document.string()};
  run_once(confined, Confined::Yes, document);  // the page cache warmed for both
  run_once(plain, Confined::No, document);
  std::vector<double> with, without;
  for (int i = 0; i < runs; ++i) {
    with.push_back(run_once(confined, Confined::Yes, document));
    without.push_back(run_once(plain, Confined::No, document));
  }
  const double a = median(with);
  const double b = median(without);
  std::printf("%-5s start and read: confined %.2f ms, unconfined %.2f ms (medians of %d), ratio %.3f\n", name,
              a, b, runs, a / b);
}

// A Word document of one paragraph, written as its ZIP package with stored (uncompressed) members.
void write_docx(const std::filesystem::path& path) {
  const std::string types =
      R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
  const std::string body =
      R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:body><w:p><w:r><w:t>the start of a reader</w:t></w:r></w:p></w:body></w:document>)";
  const std::string script = "import zipfile\nz=zipfile.ZipFile('" + path.string() +
                             "','w')\nz.writestr('[Content_Types].xml','" + types +
                             "')\nz.writestr('word/document.xml','" + body + "')\nz.close()\n";
  const std::filesystem::path py = path.parent_path() / "docx.py";
  std::ofstream(py) << script;
  if (std::system(("/usr/bin/python3 " + py.string()).c_str()) != 0) std::exit(1);
}

void write_pdf(const std::filesystem::path& path) {
  const std::filesystem::path py = path.parent_path() / "pdf.py";
  std::ofstream(py)
      << "from reportlab.pdfgen import canvas\nc=canvas.Canvas('" << path.string()
      << "')\nc.drawString(100,700,'first page')\nc.showPage()\nc.drawString(100,700,'second')\nc.save()\n";
  if (std::system(("/usr/bin/python3 " + py.string()).c_str()) != 0) std::exit(1);
}

}  // namespace doc_reader_bench

int main(int argc, char** argv) {
  namespace b = doc_reader_bench;
  if (argc == 4 && std::string_view(argv[1]) == b::kPlainReaderArg) return b::serve_plain(argv[2], argv[3]);
  if (const auto served = agent::office::serve_doc_reader(argc, argv)) return *served;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char pattern[] = "/tmp/doc_reader_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  b::write_docx(dir / "a.docx");
  b::write_pdf(dir / "a.pdf");
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("Landlock ABI %d; %ld processors; load average %s\n", base::landlock_abi(),
              ::sysconf(_SC_NPROCESSORS_ONLN), load.c_str());
  constexpr int kRulesets = 500;
  const auto started = b::Clock::now();
  for (int i = 0; i < kRulesets; ++i) (void)agent::office::reader_ruleset(dir / "a.pdf");
  std::printf("the rule set made by the parent: %.1f us each (mean of %d)\n",
              std::chrono::duration<double, std::micro>(b::Clock::now() - started).count() / kRulesets,
              kRulesets);
  b::compare("Word", "docx", dir / "a.docx", runs);
  b::compare("PDF", "pdf", dir / "a.pdf", runs);
  std::filesystem::remove_all(dir);
  return 0;
}
