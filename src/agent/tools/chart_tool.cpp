#include "agent/tools/chart_tool.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "agent/tools/write_file_atomic.hpp"

namespace agent {

namespace chart_tool_detail {

constexpr std::array<const char*, 8> kPalette = {"#3987e5", "#1fb182", "#e5b95f", "#d55181",
                                                 "#9085e9", "#eb6834", "#36cfc9", "#22c55e"};
constexpr const char* kInk = "#0b0f16";
constexpr const char* kMuted = "#7c8a99";
constexpr const char* kGrid = "#d6d5ce";

std::string fixed(double value, int digits) {
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

const char* colour(std::size_t i) { return kPalette[i % kPalette.size()]; }

void open_frame(std::string& out, int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " +
         w + " " + h + "\" font-family=\"-apple-system,'PingFang SC',sans-serif\">\n";
  out += "<rect width=\"" + w + "\" height=\"" + h + "\" fill='#ffffff'/>";
}

// An element: name and attributes in order; `content` makes it a text element.
void element(std::string& out, std::string_view name,
             std::initializer_list<std::pair<std::string_view, std::string>> attrs,
             const std::string* content = nullptr) {
  out += '<';
  out += name;
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += value;
    out += '"';
  }
  if (content) {
    out += '>';
    out += *content;
    out += "</";
    out += name;
    out += '>';
  } else {
    out += "/>";
  }
}

double round_up(double x) {
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  const double f = x / p;
  const double n = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return n * p;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace chart_tool_detail

namespace ctd = chart_tool_detail;

std::string chart_one_decimal(double value) { return ctd::fixed(value, 1); }
std::string chart_whole(double value) { return ctd::fixed(value, 0); }

std::string svg_escape_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string chart_render_svg(const std::string& title, const std::vector<std::string>& labels,
                             const std::vector<ChartSeries>& series, bool line) {
  using ctd::element;
  const auto d1 = chart_one_decimal;
  double max = 0, min = 0;
  for (const auto& s : series) {
    for (double v : s.values) {
      max = std::max(max, v);
      min = std::min(min, v);
    }
  }
  const double lo = min >= 0 ? 0 : -ctd::round_up(-min);
  const double hi = max > 0 ? ctd::round_up(max) : 1;
  const double span = hi - lo > 1 ? hi - lo : 1;
  const bool has_title = !title.empty();
  const double top = has_title ? 48 : 24;
  const double plot_h = 420 - top - 64;
  const auto y_of = [&](double v) { return (hi - v) * plot_h / span + top; };

  std::string out;
  ctd::open_frame(out, 720, 420);
  if (has_title) {
    const std::string text = svg_escape_text(title);
    element(out, "text",
            {{"x", "56"}, {"y", "30"}, {"font-size", "16"}, {"font-weight", "700"}, {"fill", ctd::kInk}},
            &text);
  }
  for (int k = 0; k <= 5; ++k) {
    const double v = lo + k * span / 5;
    const double y = y_of(v);
    element(out, "line",
            {{"x1", "56"},
             {"y1", d1(y)},
             {"x2", "696.0"},
             {"y2", d1(y)},
             {"stroke", ctd::kGrid},
             {"stroke-width", "1"}});
    const std::string text = std::abs(v) >= 1000 || v == std::trunc(v) ? chart_whole(v) : d1(v);
    element(
        out, "text",
        {{"x", "48.0"}, {"y", d1(y + 4)}, {"font-size", "11"}, {"fill", ctd::kMuted}, {"text-anchor", "end"}},
        &text);
  }
  const double slot = 640.0 / static_cast<double>(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string text = svg_escape_text(labels[i]);
    element(out, "text",
            {{"x", d1((static_cast<double>(i) + 0.5) * slot + 56)},
             {"y", "376.0"},
             {"font-size", "11"},
             {"fill", ctd::kMuted},
             {"text-anchor", "middle"}},
            &text);
  }
  const double z = y_of(0);
  if (line) {
    for (std::size_t j = 0; j < series.size(); ++j) {
      std::string points;
      for (std::size_t i = 0; i < series[j].values.size(); ++i) {
        points += d1((static_cast<double>(i) + 0.5) * slot + 56) + "," + d1(y_of(series[j].values[i])) + " ";
      }
      element(out, "polyline",
              {{"points", points}, {"fill", "none"}, {"stroke", ctd::colour(j)}, {"stroke-width", "2.5"}});
      for (std::size_t i = 0; i < series[j].values.size(); ++i) {
        element(out, "circle",
                {{"cx", d1((static_cast<double>(i) + 0.5) * slot + 56)},
                 {"cy", d1(y_of(series[j].values[i]))},
                 {"r", "3.5"},
                 {"fill", ctd::colour(j)}});
      }
    }
  } else {
    const double group = 0.7 * slot;
    const double pad = (slot - group) * 0.5;
    const double each = group / static_cast<double>(series.size());
    const double width = 0.86 * each;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (std::size_t j = 0; j < series.size(); ++j) {
        const double v = i < series[j].values.size() ? series[j].values[i] : 0;
        const double y0 = y_of(v);
        element(out, "rect",
                {{"x", d1(static_cast<double>(i) * slot + 56 + pad + static_cast<double>(j) * each)},
                 {"y", d1(std::min(y0, z))},
                 {"width", d1(width)},
                 {"height", d1(std::abs(y0 - z))},
                 {"rx", "2"},
                 {"fill", ctd::colour(j)}});
      }
    }
  }
  if (lo < 0) {
    element(out, "line",
            {{"x1", "56"},
             {"y1", d1(z)},
             {"x2", "696.0"},
             {"y2", d1(z)},
             {"stroke", ctd::kInk},
             {"stroke-width", "1.5"}});
  }
  if (series.size() > 1 || !series.front().name.empty()) {
    double x = 56;
    for (std::size_t j = 0; j < series.size(); ++j) {
      const std::string label = series[j].name.empty() ? "系列" + std::to_string(j + 1) : series[j].name;
      element(out, "rect",
              {{"x", d1(x)},
               {"y", "392.0"},
               {"width", "12"},
               {"height", "12"},
               {"rx", "3"},
               {"fill", ctd::colour(j)}});
      const std::string text = svg_escape_text(label);
      element(out, "text", {{"x", d1(x + 17)}, {"y", "402.0"}, {"font-size", "11.5"}, {"fill", ctd::kInk}},
              &text);
      x += 9 * static_cast<double>(ctd::char_count(label)) + 30;
    }
  }
  out += "</svg>";
  return out;
}

std::string chart_render_pie(const std::string& title, const std::vector<std::string>& labels,
                             const ChartSeries& series) {
  using ctd::element;
  const auto d1 = chart_one_decimal;
  double total = -0.0;
  for (double v : series.values) total += v;
  const bool has_title = !title.empty();
  const double cy = has_title ? 220 : 210;
  std::string out;
  ctd::open_frame(out, 640, 420);
  if (has_title) {
    const std::string text = svg_escape_text(title);
    element(out, "text",
            {{"x", "28"}, {"y", "30"}, {"font-size", "16"}, {"font-weight", "700"}, {"fill", ctd::kInk}},
            &text);
  }
  if (!(total > 0)) {
    const std::string text = "无数据";
    element(out, "text",
            {{"x", "210"},
             {"y", has_title ? "220" : "210"},
             {"font-size", "13"},
             {"fill", ctd::kMuted},
             {"text-anchor", "middle"}},
            &text);
    out += "</svg>";
    return out;
  }
  double a = -std::numbers::pi / 2;
  for (std::size_t j = 0; j < series.values.size(); ++j) {
    const double f = series.values[j] / total;
    const double b = a + f * 2 * std::numbers::pi;
    const double x0 = std::cos(a) * 150 + 210, y0 = std::sin(a) * 150 + cy;
    const double x1 = std::cos(b) * 150 + 210, y1 = std::sin(b) * 150 + cy;
    const std::string d = "M210.0," + d1(cy) + " L" + d1(x0) + "," + d1(y0) + " A150,150 0 " +
                          (f > 0.5 ? "1" : "0") + ",1 " + d1(x1) + "," + d1(y1) + " Z";
    element(out, "path", {{"d", d}, {"fill", ctd::colour(j)}});
    a = b;
  }
  double r = cy - 140;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const double p = (k < series.values.size() ? series.values[k] : 0) / total * 100;
    element(out, "rect",
            {{"x", "420"},
             {"y", d1(r - 10)},
             {"width", "13"},
             {"height", "13"},
             {"rx", "3"},
             {"fill", ctd::colour(k)}});
    const std::string text = svg_escape_text(labels[k]) + " · " + d1(p) + "%";
    element(out, "text", {{"x", "440"}, {"y", d1(r)}, {"font-size", "12.5"}, {"fill", ctd::kInk}}, &text);
    r += 26;
  }
  out += "</svg>";
  return out;
}

ToolSpec ChartTool::spec() const {
  Json type = Json::object();
  type["type"] = "string";
  type["enum"] = Json::array({"bar", "line", "pie"});
  Json labels = Json::object();
  labels["type"] = "array";
  labels["items"] = Json{{"type", "string"}};
  labels["description"] = "X 轴/分类标签";
  Json values = Json::object();
  values["type"] = "array";
  values["items"] = Json{{"type", "number"}};
  Json item_props = Json::object();
  item_props["name"] = Json{{"type", "string"}};
  item_props["values"] = std::move(values);
  Json items = Json::object();
  items["type"] = "object";
  items["properties"] = std::move(item_props);
  items["required"] = Json::array({"values"});
  Json series = Json::object();
  series["type"] = "array";
  series["items"] = std::move(items);
  series["description"] = "一或多个数据系列（pie 只取第一个）";
  Json save_as = Json::object();
  save_as["type"] = "string";
  save_as["description"] = "可选：.svg 文件路径（相对工作目录或绝对路径）";
  Json props = Json::object();
  props["type"] = std::move(type);
  props["title"] = Json{{"type", "string"}};
  props["labels"] = std::move(labels);
  props["series"] = std::move(series);
  props["save_as"] = std::move(save_as);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"type", "labels", "series"});
  ToolTraits traits;
  traits.path_params = {"save_as"};
  traits.capability = "fs:write";
  traits.memory_gate = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new("chart",
                                          "把数据渲染成图表 SVG（bar 柱状 / line 折线 / pie 饼图）。给 "
                                          "labels + series；可 save_as 存到指定路径。"),
                            std::move(params)),
      std::move(traits));
}

namespace chart_tool_detail {

// What a call draws and where it keeps the drawing, read before anything is drawn or written.
struct ChartArgs {
  std::string type = "bar";
  std::string title;
  std::vector<std::string> labels;
  std::vector<ChartSeries> series;
  std::optional<std::filesystem::path> save_as;
};

std::expected<ChartArgs, ToolOutput> chart_args(const Json& args, const ToolContext& ctx) {
  ChartArgs out;
  if (const std::string* type = text_arg(args, "type")) out.type = *type;
  if (const std::string* title = text_arg(args, "title")) out.title = *title;
  if (const Json* given = member_arg(args, "labels"); given && given->is_array()) {
    for (const auto& label : *given)
      out.labels.push_back(label.is_string() ? label.get<std::string>() : std::string());
  }
  if (const Json* given = member_arg(args, "series"); given && given->is_array()) {
    for (const auto& element : *given) {
      ChartSeries s;
      if (const std::string* name = text_arg(element, "name")) s.name = *name;
      if (const Json* values = member_arg(element, "values"); values && values->is_array()) {
        for (const auto& v : *values) s.values.push_back(v.is_number() ? v.get<double>() : 0.0);
      }
      out.series.push_back(std::move(s));
    }
  }
  if (out.labels.empty() || out.series.empty())
    return std::unexpected(json_error("chart: labels 与 series 不能为空"));
  if (const std::string* save_as = text_arg(args, "save_as")) {
    auto path = resolve_work_path(*save_as, ctx);
    if (!path) return std::unexpected(json_error("chart: " + path.error()));
    out.save_as = std::move(*path);
  }
  return out;
}

}  // namespace chart_tool_detail

ToolOutput chart(const Json& args, const ToolContext& ctx) {
  auto read = ctd::chart_args(args, ctx);
  if (!read) return std::move(read.error());
  const std::string& type = read->type;
  const std::string svg = type == "line"  ? chart_render_svg(read->title, read->labels, read->series, true)
                          : type == "pie" ? chart_render_pie(read->title, read->labels, read->series.front())
                                          : chart_render_svg(read->title, read->labels, read->series, false);
  Json saved = nullptr;
  if (const auto& path = read->save_as) {
    auto pass = repo_write_pass({*path});
    if (!pass) return json_error("chart: " + pass.error());
    if (auto written = write_file_atomic(*path, base::as_bytes(svg)); !written)
      return json_error("chart: 写文件失败 " + written.error().message);
    saved = path->string();
  }
  Json out = Json::object();
  out["type"] = type;
  out["svg"] = svg;
  out["saved"] = std::move(saved);
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> ChartTool::call(Json args, const ToolContext& ctx) {
  co_return chart(args, ctx);
}

std::optional<Json> ChartTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  return without_passed_over(args,
                             {{"type", ArgType::Text}, {"title", ArgType::Text}, {"save_as", ArgType::Text}});
}

boost::asio::awaitable<std::optional<ToolOutput>> ChartTool::refusal_before_approval(const Json& args,
                                                                                     const ToolContext& ctx) {
  co_return refusal_of(ctd::chart_args(args, ctx));
}

}  // namespace agent
