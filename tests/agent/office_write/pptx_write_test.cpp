/*
 * Builds decks from JSON outlines and checks them at three levels: the tool's answer, the XML of
 * the members, and the raw ZIP bytes. The first test goes through the tool and its executor, while
 * the others call pptx_write_run directly. Decks are read back with the project's own zip and
 * slide text readers, and the archive's headers are decoded by hand with le. Together the tests
 * pin the member order, the numbering of relationships and slides, the treatment of malformed
 * entries, and the error text for refused or failed writes.
 */
#include "agent/office/pptx_write.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <regex>

#include "agent/office/office_write_tools.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/zip_package.hpp"
#include "agent/office_write/office_write_fixtures.hpp"
#include "base/os_error.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::pptx_slide_xml;
using agent::office::pptx_write_run;
using agent::office::Slide;
using agent::office::xml_escape_text;
using base::Json;

// An unexpected success is recorded here and also yields "<no error>", so the caller's comparison
// fails as well.
std::string pptx_error_of(const Json& args) {
  const auto out = pptx_write_run(args, {});
  EXPECT_FALSE(out.ok) << out.value.dump();
  return out.value.value("error", std::string("<no error>"));
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A member that cannot be read is recorded as a failure and comes back as an empty string, so the
// test carries on with its other checks.
std::string member(const std::filesystem::path& path, const std::string& name) {
  auto text = agent::office::zip_member_text(path, name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// The attribute values of every match of `pattern` (one group) in order.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  // The iterator refers to both the text and the regex, so each must outlive the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Reads a little-endian number of up to four bytes, highest byte first: 50 4B becomes 0x4B, then
// 0x4B50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
// higher bits.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Order matters, because the list is compared with the archive's member names as a vector. Slides
// come after these nine.
const std::vector<std::string> kFixedMembers = {
    "[Content_Types].xml",
    "_rels/.rels",
    "ppt/presentation.xml",
    "ppt/_rels/presentation.xml.rels",
    "ppt/slideMasters/slideMaster1.xml",
    "ppt/slideMasters/_rels/slideMaster1.xml.rels",
    "ppt/slideLayouts/slideLayout1.xml",
    "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
    "ppt/theme/theme1.xml",
};

TEST(PptxWriteTool, SpecAndThreeSlidesThroughTheTool) {
  const agent::ToolSpec spec = agent::office::PptxWriteTool(base::Executor()).spec();
  EXPECT_EQ(spec.name, "pptx_write");
  EXPECT_EQ(spec.description,
            "生成 PPT(.pptx)：给 slides=[{title, bullets:[要点,...]}]，每页标题+要点列表（标题+正文版式）。");
  // Compared as dumped text, so the order of the keys counts too.
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"输出（绝对路径或相对工作根/当前目录） .pptx 路径"},)"
      R"("slides":{"type":"array","items":{"type":"object","properties":{"title":{"type":"string"},)"
      R"("bullets":{"type":"array","items":{"type":"string"}}},"required":["title"]}}},"required":["path","slides"]})");
  agent::ToolTraits traits;
  traits.path_params = {"path"};
  traits.capability = "fs:write";
  EXPECT_EQ(spec.traits, traits);

  test_support::TempDir dir;
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  auto tool = std::make_shared<agent::office::PptxWriteTool>(runtime.blocking_executor());
  agent::ToolContext ctx;
  // The relative path "deck" is resolved against this root, and no extension is added to it.
  ctx.roots = {dir.path()};
  Json args = Json::parse(R"({"path":"deck","slides":[{"title":"开场","bullets":["一","二"]},
      {"title":"A & B <C>","bullets":["x\ty","l1\nl2",5,"v\u000bt"]},"plain"]})");
  // The coroutine runs on the runtime's own thread, so blocking here in get() does not stall it.
  const auto answer =
      boost::asio::co_spawn(runtime.executor(), tool->call(std::move(args), ctx), boost::asio::use_future)
          .get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  const auto deck = dir / "deck";
  EXPECT_EQ(answer->value.dump(), Json({{"path", deck.string()},
                                        {"slides", 3},
                                        {"ok", true},
                                        {"note", "标题+要点版式；可用 Office/WPS 打开后进一步美化"}})
                                      .dump());

  // Members in their order, alternating slides and their relationships.
  std::vector<std::string> names = kFixedMembers;
  for (int i = 1; i <= 3; ++i) {
    names.push_back("ppt/slides/slide" + std::to_string(i) + ".xml");
    names.push_back("ppt/slides/_rels/slide" + std::to_string(i) + ".xml.rels");
  }
  EXPECT_EQ(*agent::office::zip_member_names(deck), names);

  const std::string rels = member(deck, "ppt/_rels/presentation.xml.rels");
  // The master takes rId1, the slides follow from rId2, and the theme comes last, so its id moves
  // with the number of slides.
  EXPECT_EQ(matches(rels, R"(Id="(rId\d+)\")"),
            (std::vector<std::string>{"rId1", "rId2", "rId3", "rId4", "rId5"}));
  EXPECT_EQ(matches(rels, R"(relationships/(\w+)\")"),
            (std::vector<std::string>{"slideMaster", "slide", "slide", "slide", "theme"}));
  const std::string presentation = member(deck, "ppt/presentation.xml");
  // 256 is the lowest slide id the presentation format allows.
  EXPECT_EQ(matches(presentation, R"(<p:sldId id="(\d+)\")"),
            (std::vector<std::string>{"256", "257", "258"}));
  EXPECT_EQ(matches(presentation, R"(<p:sldId id="\d+" r:id="(rId\d+)\")"),
            (std::vector<std::string>{"rId2", "rId3", "rId4"}));
  const std::string types = member(deck, "[Content_Types].xml");
  const auto overrides = matches(types, R"(PartName="([^"]+)\")");
  EXPECT_EQ(overrides, (std::vector<std::string>{
                           "/ppt/presentation.xml", "/ppt/slideMasters/slideMaster1.xml",
                           "/ppt/slideLayouts/slideLayout1.xml", "/ppt/theme/theme1.xml",
                           "/ppt/slides/slide1.xml", "/ppt/slides/slide2.xml", "/ppt/slides/slide3.xml"}));

  // Every relationship's target is a member with a content type.
  for (const auto& name : names) {
    const std::string text = member(deck, name);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<")) << name;
    // Slide 2 is exempt because its bullet "l1\nl2" keeps its line break inside the text.
    if (name != "ppt/slides/slide2.xml") {
      EXPECT_EQ(count_of(text, "\n"), 1u) << name;  // one line after the declaration
    }
    if (!name.ends_with(".rels")) continue;
    // Targets are relative to the folder of the part that owns the relationships, which is one
    // level above _rels. For ppt/slides/_rels/slide1.xml.rels that is ppt/slides, so a target of
    // ../slideLayouts/slideLayout1.xml normalises to ppt/slideLayouts/slideLayout1.xml.
    std::filesystem::path base_dir = std::filesystem::path(name).parent_path().parent_path();
    for (const auto& target : matches(text, R"(Target="([^"]+)\")")) {
      const std::string part = (base_dir / target).lexically_normal().string();
      EXPECT_NE(std::find(names.begin(), names.end(), part), names.end()) << name << " -> " << part;
      // Content type overrides name parts with a leading slash, while ZIP member names have none.
      EXPECT_TRUE(part.ends_with(".xml") &&
                  std::find(overrides.begin(), overrides.end(), "/" + part) != overrides.end())
          << part;
    }
  }

  const auto slides = agent::office::pptx_slide_text(deck);
  ASSERT_TRUE(slides);
  ASSERT_EQ(slides->slides.size(), 3u);
  EXPECT_EQ(slides->slides[0].text, "开场 一 二");
  // The reader joins title and bullets with single spaces and undoes the escapes; the tab and the
  // line feed inside bullets survive the round trip.
  EXPECT_EQ(slides->slides[1].text, "A & B <C> x\ty l1\nl2 vt");
  EXPECT_EQ(slides->slides[2].text, "");
  EXPECT_NE(member(deck, "ppt/slides/slide2.xml").find("<a:t>A &amp; B &lt;C&gt;</a:t>"), std::string::npos);
}

TEST(PptxWriteTool, SameOutlineSameBytesWithTheArchiveOptions) {
  test_support::TempDir dir;
  const Json args = Json::parse(R"({"slides":[{"title":"T","bullets":["a","b"]},{"title":"U"}]})");
  // Only the path differs between the two runs, so equal bytes mean that neither the file name nor
  // the time of writing gets into the archive.
  for (const char* name : {"one.pptx", "two.pptx"}) {
    Json a = args;
    a["path"] = (dir / name).string();
    ASSERT_TRUE(pptx_write_run(a, {}).ok);
  }
  const std::string bytes = office_test::read_file(dir / "one.pptx");
  EXPECT_EQ(bytes, office_test::read_file(dir / "two.pptx"));

  // Central directory: Deflate, 1980-01-01 00:00, Unix 0644, no extra fields (no ZIP64 marks).
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  const std::uint32_t entries = le(bytes, end + 10, 2);
  // Nine fixed members plus two for each of the two slides.
  EXPECT_EQ(entries, 13u);
  std::size_t at = le(bytes, end + 16, 4);
  for (std::uint32_t i = 0; i < entries; ++i) {
    ASSERT_EQ(bytes.compare(at, 4, std::string("PK\x01\x02", 4)), 0);
    const std::string name = bytes.substr(at + 46, le(bytes, at + 28, 2));
    EXPECT_EQ(le(bytes, at + 5, 1), 3u) << name;  // made on Unix
    EXPECT_EQ(le(bytes, at + 10, 2), 8u) << name;
    EXPECT_EQ(le(bytes, at + 12, 2), 0u) << name;
    // A DOS date keeps the day in the low five bits, the month in the next four and the years
    // since 1980 above them: 0x21 is month 1, day 1, year 0.
    EXPECT_EQ(le(bytes, at + 14, 2), 0x0021u) << name;
    EXPECT_EQ(le(bytes, at + 30, 2), 0u) << name;
    // The Unix mode sits in the upper 16 bits of the external attributes; 0100000 marks a regular
    // file.
    EXPECT_EQ(le(bytes, at + 38, 4), 0100644u << 16) << name;
    const std::size_t local = le(bytes, at + 42, 4);
    EXPECT_EQ(le(bytes, local + 28, 2), 0u) << name;  // no extra field in the local header either
    EXPECT_EQ(le(bytes, local + 8, 2), 8u) << name;
    // A central header is 46 fixed bytes followed by the name, extra field and comment, whose
    // lengths are at offsets 28, 30 and 32. Leaving one out would put the next signature check in
    // the wrong place.
    at += 46 + le(bytes, at + 28, 2) + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
  }
}

TEST(PptxWriteTool, SlidesFromAnyEntryAndTheEscapes) {
  struct Escape {
    std::string in;
    std::string out;
  };
  // The control characters are split over several literals because a hex escape takes in every hex
  // digit after it: "\x0b" followed directly by "b" would be read as one escape. The last bytes of
  // the U+FFFE row are a cut-off UTF-8 sequence, which passes through unchanged.
  const Escape escapes[] = {
      {"A & B <C>", "A &amp; B &lt;C&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
      {std::string("a\x0b"
                   "b\x0c"
                   "c\x01\x1f",
                   8) +
           std::string(1, '\0') + "d",
       "abcd"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      // U+FFFE and U+FFFF are no XML characters; U+FFFD and U+FEFF are.
      {"a\xEF\xBF\xBE"
       "b\xEF\xBF\xBF"
       "c\xEF\xBF\xBD\xEF\xBB\xBF\xEF\xBF",
       "abc\xEF\xBF\xBD\xEF\xBB\xBF\xEF\xBF"},
      {"中文 •", "中文 •"},
  };
  for (const auto& e : escapes) EXPECT_EQ(xml_escape_text(e.in), e.out) << e.in;

  // A text body must hold at least one paragraph, so a slide without bullets gets this empty one.
  const std::string empty_paragraph = "<a:p><a:endParaRPr lang=\"zh-CN\"/></a:p>";
  const std::string bullet_mark = "<a:buChar char=\"•\"/>";
  struct Case {
    const char* entry;
    std::string title_run;
    std::size_t bullets;
    bool empty;
  };
  // Bullets that are not an array count as none, whereas an empty string in the array is still a
  // bullet with its mark. A title that is no string, or an entry that is no object, leaves the
  // title empty.
  const Case cases[] = {
      {R"({"bullets":["a",5,"b"]})", "<a:t></a:t>", 2, false},
      {R"({"title":"T","bullets":"a"})", "<a:t>T</a:t>", 0, true},
      {R"({"title":7,"bullets":[""]})", "<a:t></a:t>", 1, false},
      {R"("plain string")", "<a:t></a:t>", 0, true},
      {R"(42)", "<a:t></a:t>", 0, true},
  };
  test_support::TempDir dir;
  Json slides = Json::array();
  for (const auto& c : cases) slides.push_back(Json::parse(c.entry));
  const auto out = pptx_write_run(Json{{"path", (dir / "any.pptx").string()}, {"slides", slides}}, {});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["slides"], 5);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string xml = member(dir / "any.pptx", "ppt/slides/slide" + std::to_string(i + 1) + ".xml");
    // Anchored on the title's run properties (bold, 32 pt in hundredths of a point), so the same
    // text in a bullet would not match.
    EXPECT_NE(xml.find("<a:rPr lang=\"zh-CN\" sz=\"3200\" b=\"1\"/>" + cases[i].title_run), std::string::npos)
        << i;
    EXPECT_EQ(count_of(xml, bullet_mark), cases[i].bullets) << i;
    EXPECT_EQ(count_of(xml, empty_paragraph), cases[i].empty ? 1u : 0u) << i;
  }
  const std::string first = member(dir / "any.pptx", "ppt/slides/slide1.xml");
  // The paragraph of "b" follows that of "a" directly, so the skipped 5 leaves no empty paragraph
  // behind.
  EXPECT_NE(first.find("<a:t>a</a:t></a:r></a:p><a:p><a:pPr"), std::string::npos);
  EXPECT_NE(first.find("<a:t>b</a:t></a:r></a:p></p:txBody>"), std::string::npos);
  EXPECT_EQ(pptx_slide_xml(Slide{"", {"a", "b"}}), first);  // the number is skipped
}

TEST(PptxWriteTool, FailuresAndTheSlideLimit) {
  test_support::TempDir dir;
  const std::string target = (dir / "f.pptx").string();
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(Json{{"title", "第" + std::to_string(i + 1) + "页"}});
  // The limit is inclusive: 100 slides are written further down, and this 101st makes the call
  // fail.
  Json too_many = hundred;
  too_many.push_back(Json{{"title", "多一页"}});
  struct Case {
    Json args;
    std::string error;
  };
  // The path is checked before the slides, so the second case reports the path although its slides
  // are empty too. A missing slides key and a null one get different messages. The last case
  // passes all the argument checks with exactly 100 slides and fails only when the file is
  // created.
  const Case cases[] = {
      {Json::object(), "pptx_write: 'path' is required"},
      {Json{{"path", 1}, {"slides", Json::array()}}, "pptx_write: 'path' is required"},
      {Json{{"path", target}}, "pptx_write: 'slides' is required"},
      {Json{{"path", target}, {"slides", nullptr}}, "pptx_write: slides 必须是数组 [{title, bullets}]"},
      {Json{{"path", target}, {"slides", Json{{"title", "x"}}}},
       "pptx_write: slides 必须是数组 [{title, bullets}]"},
      {Json{{"path", target}, {"slides", Json::array()}}, "pptx_write: slides 不能为空（至少一页）"},
      {Json{{"path", target}, {"slides", too_many}}, "pptx_write: slides 最多 100 页"},
      {Json{{"path", (dir / "missing" / "f.pptx").string()}, {"slides", hundred}},
       "pptx_write: 创建文件失败: " + base::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(pptx_error_of(c.args), c.error) << c.args.dump().substr(0, 120);
  // Refused calls leave nothing behind, not even a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const auto out = pptx_write_run(Json{{"path", target}, {"slides", hundred}}, {});
  ASSERT_TRUE(out.ok) << out.value.dump();
  EXPECT_EQ(out.value["slides"], 100);
  const auto texts = agent::office::pptx_slide_text(target);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->slides.size(), 100u);
  // The reader numbers slides from 1, so index 99 is slide 100.
  EXPECT_EQ(texts->slides[99].slide, 100u);
  EXPECT_EQ(texts->slides[99].text, "第100页");

  // A directory in the target's place: the rename fails, the directory stays, no temporary file.
  std::filesystem::create_directory(dir / "taken.pptx");
  // The string "x" is a valid entry that gives a blank slide, so the arguments pass and the error
  // comes from saving, with a different message from a failed creation.
  EXPECT_EQ(pptx_error_of(Json{{"path", (dir / "taken.pptx").string()}, {"slides", Json::array({"x"})}}),
            "pptx_write: 保存失败: " + base::os_error_text(EISDIR));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.pptx"));
  EXPECT_TRUE(office_write_test::temp_names(dir.path()).empty());
}

}  // namespace
