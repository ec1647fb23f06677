// The PDF reader as the built application holds it: doc_read reads a PDF through the module the
// program carries, mapped only by the reader child and never by the application itself; in the
// reader, a missing or damaged module answers the Chinese failure and the next read with a sound
// module succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/office/office_fixtures.hpp"
#include "agent/office/pdf_module.hpp"
#include "agent/office/pdf_pages.hpp"

namespace agent::app::dispatch_rig {
namespace {

bool poppler_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  return text.find("libpoppler") != std::string::npos;
}

TEST(PdfModule, DocReadReadsThroughTheCarriedModuleAndAMissingOrDamagedOneAnswersAFailure) {
  DispatchRig rig;
  const fs::path pdf = rig.dir.path() / "report.pdf";
  ASSERT_EQ(office_test::write_pdf(pdf, {{612, 792, "quarterly figures"}}), "");
  const auto doc_read = rig.app->agent->tools().get_tool("doc_read");
  ASSERT_NE(doc_read, nullptr);
  const auto read = [&] {
    ToolContext ctx;
    ctx.roots = {rig.dir.path()};
    auto done = asio::co_spawn(rig.runtime.executor(), doc_read->call(Json{{"path", pdf.string()}}, ctx),
                               asio::use_future)
                    .get();
    EXPECT_TRUE(done.has_value());
    return done ? done->value : Json();
  };
  EXPECT_EQ(read().value("text", ""), "quarterly figures");
  EXPECT_FALSE(poppler_mapped());  // the reader child mapped it, not the application

  // The module as the reader child loads it.
  // Without PDFium the text says what the fallback met: its module not loaded.
  const std::string failure = "PDF 解析失败（PDF 组件加载失败：";
  const std::string damaged =
      "\x7f"
      "ELF not a module";
  struct Case {
    const char* name;
    std::optional<std::string_view> image;
    const char* text;  // nullptr: the read fails
  };
  const Case cases[] = {
      {"missing", std::string_view(), nullptr},
      {"damaged", std::string_view(damaged), nullptr},
      {"built in", std::nullopt, "quarterly figures"},
      {"damaged after a load", std::string_view(damaged), nullptr},
      {"built in again", std::nullopt, "quarterly figures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    office::replace_pdf_module_image(c.image);
    const auto text = office::pdf_text(pdf);
    if (c.text != nullptr) {
      EXPECT_EQ(text.value_or(""), c.text);
      EXPECT_TRUE(poppler_mapped());
    } else {
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().text().starts_with(failure)) << text.error().text();
    }
  }
  for (const std::optional<std::string_view> image :
       {std::optional<std::string_view>(std::string_view()), std::optional<std::string_view>(damaged)}) {
    office::replace_pdf_module_image(image);
    const auto loaded = office::pdf_module();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with("PDF 组件加载失败：")) << loaded.error().text();
  }
  office::replace_pdf_module_image(std::nullopt);
}

}  // namespace
}  // namespace agent::app::dispatch_rig
