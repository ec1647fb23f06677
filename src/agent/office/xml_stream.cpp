/*
 * Feeds an XML document to expat in chunks and passes its start tags, end tags and text to the
 * caller's handlers, with names cut to their local part. A context on the parsing function's stack
 * travels through expat as user data, so the C callbacks can reach the parser and the handlers. A
 * doctype or entity declaration stops the parser and sets a flag in that context, which is how the
 * parse loop tells a refusal from malformed XML.
 */
#include "agent/office/xml_stream.hpp"
#include "agent/office/office_text.hpp"

#include <expat.h>

namespace agent::office::xml_stream_detail {

struct Context {
  XML_Parser parser;
  const XmlHandlers* handlers;
  bool refused = false;
};

void refuse(void* data) {
  auto* ctx = static_cast<Context*>(data);
  ctx->refused = true;
  XML_StopParser(ctx->parser, XML_FALSE);
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) { refuse(data); }

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
               const XML_Char*, const XML_Char*) {
  refuse(data);
}

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* ctx = static_cast<Context*>(data);
  if (ctx->handlers->on_start) ctx->handlers->on_start(xml_local_name(name), XmlAttributes(attributes));
}

void on_end(void* data, const XML_Char* name) {
  auto* ctx = static_cast<Context*>(data);
  if (ctx->handlers->on_end) ctx->handlers->on_end(xml_local_name(name));
}

// Expat may split one run of text over several calls, so a handler has to append pieces until the
// end tag. The text has no terminating null; only the length bounds it.
void on_text(void* data, const XML_Char* text, int length) {
  auto* ctx = static_cast<Context*>(data);
  if (ctx->handlers->on_text)
    ctx->handlers->on_text(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace agent::office::xml_stream_detail

namespace agent::office {

std::string_view xml_local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const char* XmlAttributes::get(std::string_view local_name) const {
  // Names and values alternate up to a null pointer, hence the step of two. The first match wins.
  for (const char** a = raw_; a != nullptr && a[0] != nullptr; a += 2) {
    if (xml_local_name(a[0]) == local_name) return a[1];
  }
  return nullptr;
}

base::Status parse_xml(std::string_view document, const XmlHandlers& handlers) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return base::fail("XML 解析器无法创建");
  struct Freer {
    XML_Parser p;
    ~Freer() { XML_ParserFree(p); }
  } freer{parser};
  xml_stream_detail::Context ctx{parser, &handlers};
  XML_SetUserData(parser, &ctx);
  XML_SetStartDoctypeDeclHandler(parser, xml_stream_detail::on_doctype);
  XML_SetEntityDeclHandler(parser, xml_stream_detail::on_entity);
  XML_SetElementHandler(parser, xml_stream_detail::on_start, xml_stream_detail::on_end);
  XML_SetCharacterDataHandler(parser, xml_stream_detail::on_text);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes an int length, so the document goes in pieces: 2.5 MiB takes three calls.
  constexpr std::size_t kChunk = 1 << 20;
  std::size_t offset = 0;
  // The body runs once even for an empty document, so expat reports that as an error.
  do {
    const std::size_t len = std::min(kChunk, document.size() - offset);
    const bool last = offset + len == document.size();
    if (XML_Parse(parser, document.data() + offset, static_cast<int>(len), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (ctx.refused) return base::fail("XML 含有 DTD 或实体声明，已拒读", base::ErrorKind::InvalidInput);
      return base::fail(fill_text("XML 格式错误（第 {} 行）：{}", XML_GetCurrentLineNumber(parser),
                                  XML_ErrorString(XML_GetErrorCode(parser))),
                        base::ErrorKind::Parse);
    }
    offset += len;
  } while (offset < document.size());
  return {};
}

}  // namespace agent::office
