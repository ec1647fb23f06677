#!/usr/bin/env bash
# The scan of check_json_parse_calls.sh on small trees written here: each spelling of a call of
# nlohmann's readers outside src/base, and each stream read into a JSON value, fails it, naming
# the line; src/base's own calls, names that only look alike and other uses of >> pass.
#   tests/support/check_json_parse_calls_test.sh <path of check_json_parse_calls.sh>
set -uo pipefail
scan=${1:?scan script}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# expect <found|clean> <what> <code of src/app/x/unit.cpp>
expect() {
  local want=$1 what=$2 code=$3
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/base" "$tmp/src/app/x"
  # src/base may call it, and declares the project's alias there.
  printf '%s\n' 'using Json = nlohmann::ordered_json;' \
    'Json read(std::string_view t) { return Json::parse(t, nullptr, false); }' >"$tmp/src/base/json_fwd.hpp"
  printf '%s\n' "$code" >"$tmp/src/app/x/unit.cpp"
  local out rc
  out=$("$scan" "$tmp/src" 2>&1)
  rc=$?
  local got=clean
  [ $rc -ne 0 ] && got=found
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: expected $want, got $got (exit $rc)"
    echo "$out"
    failures=$((failures + 1))
  elif [ "$want" = found ] && ! grep -q "src/app/x/unit.cpp:1:" <<<"$out"; then
    echo "FAIL: $what: the call's file and line are not named"
    echo "$out"
    failures=$((failures + 1))
  fi
}

expect found "base::Json::parse" 'auto v = base::Json::parse(text, nullptr, false);'
expect found "Json::parse" 'Json v = Json::parse(body);'
expect found "nlohmann::json::parse" 'auto v = nlohmann::json::parse(text);'
expect found "nlohmann::ordered_json::parse" 'auto v = nlohmann::ordered_json::parse(text, nullptr, false);'
expect found "unqualified json::parse" 'auto v = json::parse(text);'
expect found "with spaces" 'auto v = nlohmann :: json :: parse (text);'
expect found "basic_json with template arguments" 'auto v = nlohmann::basic_json<>::parse(text);'
expect found "the _json literal" 'auto v = "{\"a\":1}"_json;'
expect found "the _json literal after a raw string" 'auto v = R"({"a":1})"_json;'
expect found "alias declared beside the call" 'using Doc = nlohmann::ordered_json; Doc d = Doc::parse(text);'
expect found "alias of base's alias" 'using Row = base::Json; auto r = Row::parse(text);'
expect found "typedef" 'typedef nlohmann::json Doc; Doc d = Doc::parse(text);'
expect found "alias of an alias" 'using A = base::Json; using B = A; auto b = B::parse(text);'
expect found "sax_parse" 'bool ok = base::Json::sax_parse(text, &handler);'
expect found "from_cbor" 'auto v = nlohmann::json::from_cbor(bytes);'
expect found "from_msgpack" 'auto v = Json::from_msgpack(bytes, true, false);'
expect found "from_ubjson" 'auto v = nlohmann::ordered_json::from_ubjson(bytes);'
expect found "from_bjdata" 'auto v = Json :: from_bjdata (bytes);'
expect found "from_bson" 'using Doc = base::Json; auto d = Doc::from_bson(bytes);'
expect found ">> into a variable" 'base::Json value; file >> value;'
expect found ">> into a parameter" 'void load(std::istream& in, nlohmann::json& out) { in >> out; }'
expect found ">> into a value declared with auto" 'auto doc = base::Json::object(); std::cin>>doc;'
expect found ">> into an element" 'Json all = Json::object(); in >> all["x"];'
expect found ">> into an aliased type" 'using Doc = nlohmann::json; Doc d; in >> (d);'
# Comments, line breaks and backslash-newlines between the pieces of a call, and the reader named
# without being called, are found; a call inside a comment or a text is not one.
expect found "a comment before the parenthesis" 'auto v = base::Json::parse /* the body */ (text);'
expect found "the parenthesis on the next line" $'auto v = nlohmann::json::parse\n    (text);'
expect found "the reader on the next line" $'auto v = Json::\n  parse(text);'
expect found "comments between every piece" $'auto v = nlohmann /* a */ :: json // b\n :: /* c\n */ parse(text);'
expect found "a backslash-newline inside the name" $'auto v = Json::pa\\\nrse(text);'
expect found "the reader with template arguments" 'auto v = Json::parse<std::string>(text);'
expect found "the reader through template" 'auto v = Json::template parse<std::string_view>(text);'
expect found "the reader's address" 'auto* read = &nlohmann::json::from_cbor;'
expect found "an alias over two lines" $'Doc d = Doc::parse(text);\nusing Doc =\n  nlohmann::json;'
expect found "decltype of a value" 'auto v = decltype(doc)::parse(text);'
expect found "decltype in a trait" 'auto v = std::decay_t<decltype(*p)>::parse(text, nullptr, false);'
expect found "decltype in a trait's type member" 'auto v = typename std::remove_reference<decltype(f(a, b))>::type::from_cbor(b);'
expect found "the parser behind parse" 'auto p = nlohmann::json::parser(nlohmann::detail::input_adapter(text));'
expect found "the parser class" 'nlohmann::detail::parser<Doc, Adapter> p(std::move(adapter)); p.parse(true, out);'
expect found "operator>> called by name" 'void load(std::istream& in, base::Json& j) { operator>>(in, j); }'
expect found "nlohmann's operator>> called by name" 'Json j; nlohmann::operator>>(std::cin, (j));'
expect found "operator>> from a call's result" 'Json j; operator>>(open(path, 0), j["x"]);'
expect found ">> into an element of a vector of values" 'std::vector<base::Json> v(1); in >> v[0];'
expect found ">> into a map of values" 'std::map<std::string, nlohmann::ordered_json> m; in >> m["a"];'
expect found ">> into a parameter holding values" 'void f(std::istream& in, std::vector<std::pair<int, Json>>& rows) { in >> rows[0].second; }'
expect found "the literal's operator" 'auto v = operator"" _json("{}", 2);'
expect found "after a text holding a comment opener" $'auto u = "http://x/*"; auto v = Json::parse(\ntext);'
expect found ">> into a variable on the next line" $'base::Json value; file >>\n  value;'
expect clean "a call inside comments" $'// Json::parse(text)\n/* auto v = nlohmann::json::parse(\n text); */ int x = 0;'
expect clean "a call inside texts" $'auto a = "Json::parse(t)"; auto b = R"x(nlohmann::json::parse(")")x"; char c = \'"\';'
expect clean "digit separators before a text" $'int n = 1\'000; auto s = "Json::parse(t)";'
expect clean "the strict reader" 'auto v = base::parse_json_text(text, &base::decode_json_value);'
expect clean "a record codec entry point" 'auto r = base::json::parse_text<Request>(text); auto s = base::json::parse_bytes<Request>(b);'
expect clean "other parsers" 'auto a = SocketAddr::parse(t); auto c = toml::parse(s); auto f = LogFilter::parse(d);'
expect clean "json in another word" 'auto n = p2p::node_address_from_json(node); auto t = to_json_text(x);'
expect clean "alias of another type" 'using Reader = base::JsonReader; auto r = Reader::parse(text);'
expect clean "shifts and nested templates" 'void f(const Json& rows); std::vector<std::vector<int>> rows; auto n = word >> 8;'
expect clean ">> into a variable of another type" 'base::Json value; int count; in >> count;'
expect clean "decltype of our own type by name" 'auto a = SocketAddr::parse(t); using A = decltype(a); int n = sizeof(decltype(a));'
expect clean "operator>> of another type" 'Json j; int n; operator>>(in, n); std::vector<int> v; in >> v[0];'
expect clean "a function returning values" 'std::vector<base::Json> to_list(base::Json array); auto n = bits >> count;'
expect clean "a type of our own holding json" 'auto m = JsonRpcMessage::parse(line); auto r = base::JsonReader::parse(t);'

# A reader reached through a value rather than its type, nlohmann's old << reading, a member of a
# JSON type declared apart from its use, and a reader on a template's type parameter.
expect found "a reader through a value" 'Json j; auto v = j.parse(text);'
expect found "a reader through a member" 'struct Box { base::Json doc; }; auto v = box->doc.from_cbor(bytes);'
expect found "<< reading into a value" 'Json j; j << std::cin;'
expect found "<< reading into an element" 'void f(std::istream& in, Json& all) { all["x"] << in; }'
expect found "operator<< reading by name" 'Json j; operator<<(j, file);'
expect found ">> into a member" 'struct S { Json j; }; void f(std::istream& in, S& s) { in >> s.j; }'
expect found ">> into a member of a member" 'struct Doc { nlohmann::json body; }; in >> req.doc->body;'
expect found "a template's type parameter" 'template <typename J> J read(std::string_view s) { return J::parse(s); }'
expect found "a template's class parameter" 'template <class Doc, int N> auto f() { return Doc::template from_cbor<N>(b); }'
expect found "a reader through an auto& reference" 'Json j; auto& r = j; r = r.parse(s);'
expect found "a reader through a const auto& of a member" 'struct Box { base::Json doc; }; const auto &r = box.doc; auto v = r.from_cbor(b);'
expect found "a reader through a reference of a reference" 'Json j; auto& a = j; auto& b = a; b = b.parse(s);'
expect found "a reader through an auto* pointer" 'Json j; auto* p = &j; *p = p->parse(s);'
expect found ">> into an auto& reference" 'Json j; auto& r = j; in >> r;'
expect clean "values written to streams" $'Json j; std::cout << j << "\\n"; out <<\n  j << x; log(j.dump());'
expect clean "a member of another type" 'struct S { Json j; int n; }; in >> s.n; out << s.j;'
expect clean "a reference to another type" 'Parser p; auto& r = p; auto v = r.parse(text); Json j; auto n = j.size();'
expect clean "a parse of another type" 'Parser p; auto r = p.parse(text); template <typename T> T make() { return T::create(); }'

# An empty tree, or one with calls in src/base only, passes.
expect clean "calls in src/base only" ''
if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case as expected"
