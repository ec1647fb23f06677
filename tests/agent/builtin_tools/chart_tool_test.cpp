/*
 * Draws bar, line and pie charts through the chart tool and looks for exact pieces of the SVG text
 * it returns. The expected coordinates follow from the axis range and the plot box, so a change to
 * the margins, the rounding or the choice of axis steps shows up in several tests at once. Small
 * inputs fix single rules such as the legend, the escaping and the empty pie, and whole documents
 * are then compared with golden files. The last test gives those files to an external renderer
 * when there is one.
 */
#include "agent/tools/chart_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builtin_rig.hpp"

namespace chart_tool_test {

using agent::ChartSeries;
using agent::Json;

class Chart : public builtin_rig::BuiltinTest {
 protected:
  // An ASSERT cannot be used in a function that returns a value, so a failed draw is recorded with
  // its error and the output is still returned.
  Json draw(const Json& args) {
    auto out = invoke(tool_, args);
    EXPECT_TRUE(out.ok) << out.value.dump();
    return out.value;
  }
  agent::ChartTool tool_;
};

bool has(const std::string& svg, const std::string& piece) { return svg.find(piece) != std::string::npos; }

// Exact ties go to the even digit: 47.25 gives 47.2, and 2.5 as a whole number gives 2. 0.35 is no
// tie, because the nearest double lies just below it, and so it gives 0.3.
TEST(ChartNumbers, OneDecimalAndWholeForms) {
  const std::vector<std::tuple<double, std::string, std::string>> cases = {
      {210, "210.0", "210"}, {47.25, "47.2", "47"}, {0.35, "0.3", "0"},          {0.25, "0.2", "0"},
      {-2.5, "-2.5", "-2"},  {2.5, "2.5", "2"},     {1234.56, "1234.6", "1235"}, {294.4, "294.4", "294"}};
  for (const auto& [value, one, whole] : cases) {
    EXPECT_EQ(agent::chart_one_decimal(value), one) << value;
    EXPECT_EQ(agent::chart_whole(value), whole) << value;
  }
  // Quotes are left as they are, which suits text between tags; an attribute's value would need
  // them escaped as well.
  EXPECT_EQ(agent::svg_escape_text("a<b & c>\"'"), "a&lt;b &amp; c&gt;\"'");
}

TEST_F(Chart, BarsOfThreeAndSeven) {
  const Json out = draw(Json::parse(R"({"title":"T","labels":["a","b"],"series":[{"values":[3,7]}]})"));
  EXPECT_EQ(out["type"], "bar");
  EXPECT_TRUE(out["saved"].is_null());
  const std::string svg = out["svg"];
  // The axis runs from 0 to 10 over the 308 units between y 356 and y 48, so one unit of value is
  // 30.8 high and a step of 2 is 61.6: 356 - 61.6 = 294.4.
  const std::vector<std::pair<std::string, std::string>> grid = {
      {"356.0", "0"}, {"294.4", "2"}, {"232.8", "4"}, {"171.2", "6"}, {"109.6", "8"}, {"48.0", "10"}};
  for (const auto& [y, label] : grid) {
    EXPECT_TRUE(has(svg, "<line x1=\"56\" y1=\"" + y + "\" x2=\"696.0\" y2=\"" + y +
                             "\" stroke=\"#d6d5ce\" stroke-width=\"1\"/>"))
        << y;
    EXPECT_TRUE(has(svg, "\" font-size=\"11\" fill=\"#7c8a99\" text-anchor=\"end\">" + label + "</text>"))
        << label;
  }
  EXPECT_TRUE(
      has(svg,
          "<text x=\"216.0\" y=\"376.0\" font-size=\"11\" fill=\"#7c8a99\" text-anchor=\"middle\">a</text>"));
  // The width of 640 from x 56 to x 696 is shared by two labels, 320 each, so their centres are at
  // 56 + 160 = 216 and 376 + 160 = 536.
  EXPECT_TRUE(has(svg, "<text x=\"536.0\" y=\"376.0\""));
  // The bar of 3 is 3 * 30.8 = 92.4 high and starts at 356 - 92.4 = 263.6; the bar of 7 is 215.6
  // high and starts at 140.4. Each begins 48 inside its label's share.
  EXPECT_TRUE(has(svg, R"(<rect x="104.0" y="263.6" width="192.6" height="92.4" rx="2" fill="#3987e5"/>)"));
  EXPECT_TRUE(has(svg, R"(<rect x="424.0" y="140.4" width="192.6" height="215.6" rx="2" fill="#3987e5"/>)"));
  EXPECT_FALSE(has(svg, "stroke-width=\"1.5\""));  // no zero line
  EXPECT_FALSE(has(svg, "402.0"));                 // no legend
  EXPECT_TRUE(svg.starts_with(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"720\" height=\"420\" viewBox=\"0 0 720 420\" "
      "font-family=\"-apple-system,'PingFang SC',sans-serif\">\n<rect width=\"720\" height=\"420\" "
      "fill='#ffffff'/>"));
  EXPECT_TRUE(svg.ends_with("</svg>"));
}

TEST_F(Chart, AxisEdgeCases) {
  // With nothing above zero the axis still gets a range, 0 to 1 in steps of 0.2, so that placing a
  // value does not divide by zero.
  const std::string zeros = draw(Json::parse(R"({"labels":["a"],"series":[{"values":[0,0]}]})"))["svg"];
  for (const char* label : {">0<", ">0.2<", ">0.4<", ">0.6<", ">0.8<", ">1<"})
    EXPECT_TRUE(has(zeros, label)) << label;
  const std::string negative =
      draw(Json::parse(R"({"labels":["a","b"],"series":[{"values":[-3,7]}]})"))["svg"];
  // lo -5, hi 10, span 15, top 24: y(0) = 10 * 332 / 15 + 24.
  EXPECT_TRUE(has(negative,
                  R"(<line x1="56" y1="245.3" x2="696.0" y2="245.3" stroke="#0b0f16" stroke-width="1.5"/>)"));
  const std::string small =
      draw(Json::parse(R"({"title":"t","labels":["a"],"series":[{"values":[0.3]}]})"))["svg"];
  EXPECT_TRUE(has(small, ">0.6<"));
  EXPECT_TRUE(has(small, "y1=\"-106.0\""));  // the grid line of 1.0 above the plot box
}

TEST_F(Chart, LegendTitleAndLabels) {
  const std::string two =
      draw(Json::parse(R"({"labels":[2020,2021],"series":[{"values":[1]},{"values":[2]}]})"))["svg"];
  // Series without a name are numbered from one, and a second series is what brings the legend in;
  // the chart with a single series above has none.
  EXPECT_TRUE(has(two, R"(<rect x="56.0" y="392.0" width="12" height="12" rx="3" fill="#3987e5"/>)"
                       R"(<text x="73.0" y="402.0" font-size="11.5" fill="#0b0f16">系列1</text>)"));
  EXPECT_TRUE(has(two, R"(<rect x="113.0" y="392.0" width="12" height="12" rx="3" fill="#1fb182"/>)"));
  EXPECT_TRUE(has(two, "text-anchor=\"middle\"></text>"));  // numeric labels read as empty texts
  const std::string titled =
      draw(Json::parse(R"({"title":"a<b & c","labels":["x"],"series":[{"values":[1]}]})"))["svg"];
  EXPECT_TRUE(has(titled, ">a&lt;b &amp; c</text>"));
  // The type is matched by its exact spelling: "Pie" is drawn as bars, yet comes back as it was
  // given. The rounded rectangle of height 0.0 is the bar of a series that has no values.
  const Json odd = draw(Json::parse(R"({"type":"Pie","labels":["x"],"series":[{"name":"A"}]})"));
  EXPECT_EQ(odd["type"], "Pie");
  EXPECT_TRUE(has(odd["svg"].get<std::string>(), R"(height="0.0" rx="2")"));
  EXPECT_EQ(error_of(tool_, Json::parse(R"({"labels":[],"series":[{"values":[1]}]})")),
            "chart: labels 与 series 不能为空");
  // A series that is not an array gets the same answer as an empty one.
  EXPECT_EQ(error_of(tool_, Json::parse(R"({"labels":["a"],"series":{}})")),
            "chart: labels 与 series 不能为空");
}

TEST_F(Chart, PieSlicesLegendAndNoData) {
  // The values add up to 4, so the slices are 90, 90 and 180 degrees, clockwise from the top of a
  // circle of radius 150 around (210, 220). The first arc therefore ends at (210 + 150, 220). The
  // slice of exactly half still has the large-arc flag 0.
  const std::string svg = draw(Json::parse(
      R"({"type":"pie","title":"T","labels":["a","b","c"],"series":[{"values":[1,1,2]}]})"))["svg"];
  EXPECT_TRUE(has(svg,
                  R"(<path d="M210.0,220.0 L210.0,70.0 A150,150 0 0,1 360.0,220.0 Z" fill="#3987e5"/>)"
                  R"(<path d="M210.0,220.0 L360.0,220.0 A150,150 0 0,1 210.0,370.0 Z" fill="#1fb182"/>)"
                  R"(<path d="M210.0,220.0 L210.0,370.0 A150,150 0 0,1 210.0,70.0 Z" fill="#e5b95f"/>)"));
  EXPECT_TRUE(has(svg, R"(<rect x="420" y="70.0" width="13" height="13" rx="3" fill="#3987e5"/>)"
                       R"(<text x="440" y="80.0" font-size="12.5" fill="#0b0f16">a · 25.0%</text>)"));
  // Legend rows are 26 apart: the squares are at 70, 96 and 122, and each text's baseline is 10
  // below its square's top.
  EXPECT_TRUE(has(svg, R"(y="96.0")") && has(svg, R"(y="106.0")") && has(svg, R"(y="122.0")"));
  EXPECT_TRUE(has(svg, ">c · 50.0%</text></svg>"));

  const std::string frame =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"420\" viewBox=\"0 0 640 420\" "
      "font-family=\"-apple-system,'PingFang SC',sans-serif\">\n<rect width=\"640\" height=\"420\" "
      "fill='#ffffff'/>";
  // Values that add up to zero and no values at all give the same picture, as neither has a total
  // to divide the slices by.
  for (const char* values : {"[0,0]", "[]"}) {
    const Json args =
        Json::parse(std::string(R"({"type":"pie","labels":["a"],"series":[{"values":)") + values + "}]}");
    EXPECT_EQ(
        draw(args)["svg"],
        frame +
            R"(<text x="210" y="210" font-size="13" fill="#7c8a99" text-anchor="middle">无数据</text></svg>)");
  }
  // The second label has no value and counts as zero, so it keeps its row in the legend. With no
  // title the centre moves up from 220 to 210.
  const std::string one =
      draw(Json::parse(R"({"type":"pie","labels":["a","b"],"series":[{"values":[5]}]})"))["svg"];
  EXPECT_TRUE(has(one, R"(d="M210.0,210.0 L210.0,60.0 A150,150 0 1,1 210.0,60.0 Z")"));
  EXPECT_TRUE(has(one, ">b · 0.0%</text>"));
}

TEST_F(Chart, SaveAs) {
  const Json out = draw(Json::parse(R"({"labels":["a"],"series":[{"values":[1]}],"save_as":"c.svg"})"));
  // The relative name is resolved against the root, and the full path is returned.
  EXPECT_EQ(out["saved"], (dir_ / "c.svg").string());
  EXPECT_EQ(builtin_rig::slurp(dir_ / "c.svg"), out["svg"].get<std::string>());
  // A save_as that is not a string is ignored and the chart is still drawn, not refused.
  EXPECT_TRUE(
      draw(Json::parse(R"({"labels":["a"],"series":[{"values":[1]}],"save_as":5})"))["saved"].is_null());
  // Missing parent directories are not created, so the write fails and the call with it.
  EXPECT_TRUE(
      error_of(tool_, Json::parse(R"({"labels":["a"],"series":[{"values":[1]}],"save_as":"no/dir/c.svg"})"))
          .starts_with("chart: 写文件失败 "));
}

// The three kinds of chart, byte for byte; each golden was rendered to PNG and looked at.
TEST_F(Chart, GoldenDocuments) {
  // The j in the raw strings' delimiter is needed because the title "响应时间 (ms)" has a closing
  // parenthesis right before a quote, which would end a plain raw string. The bar case mixes in a
  // negative value and an unnamed series one value short of the labels.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bar.svg",
       R"j({"type":"bar","title":"季度销售 <2024>","labels":["一季度","二季度","三季度","四季度"],)j"
       R"j("series":[{"name":"华东","values":[120,135.5,-20,160]},{"name":"华北","values":[80,95,110,70.25]},)j"
       R"j({"values":[30,45,60]}]})j"},
      {"line.svg",
       R"j({"type":"line","title":"响应时间 (ms)","labels":["周一","周二","周三","周四","周五"],)j"
       R"j("series":[{"name":"p50","values":[12.5,14,11.25,18,16]},{"name":"p99","values":[48,52.75,47.25,61,55]}]})j"},
      {"pie.svg", R"j({"type":"pie","title":"磁盘占用 & 分布","labels":["模型","缓存","日志","其他"],)j"
                  R"j("series":[{"name":"GB","values":[42.5,17,6.25,3]}]})j"},
  };
  for (const auto& [name, args] : cases) {
    const std::string svg = draw(Json::parse(args))["svg"];
    // With TV_UPDATE_GOLDEN set, the helper writes this very text and reads it back, so the
    // comparison then proves nothing and the new files have to be looked at.
    EXPECT_EQ(svg, builtin_rig::golden(name, svg)) << name;
  }
}

// Each golden is a well-formed SVG document that a real renderer draws (librsvg, when installed).
TEST_F(Chart, GoldensRenderToPng) {
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "rsvg-convert not installed";
  for (const char* name : {"bar", "line", "pie"}) {
    const auto png = dir_ / (std::string(name) + ".png");
    // The single quotes keep paths with spaces in one piece for the shell.
    const std::string command = "rsvg-convert '" + builtin_rig::golden_path(std::string(name) + ".svg") +
                                "' -o '" + png.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
    // An exit status of zero is not enough: the output must also begin with the PNG signature.
    EXPECT_TRUE(builtin_rig::slurp(png).starts_with("\x89PNG")) << name;
  }
}

}  // namespace chart_tool_test
