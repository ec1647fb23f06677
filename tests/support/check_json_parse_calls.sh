#!/usr/bin/env bash
# Outside src/base, JSON text is read only through the strict reader (base::parse_json_text,
# base::parse_json_bytes) and its nesting budget. nlohmann's parser has no such budget: what it
# builds from a deep document is later dumped or walked by recursion and takes the process down.
# This scan fails on every call of nlohmann's readers outside src/base (parse, sax_parse and the
# binary ones from_cbor, from_msgpack, from_ubjson, from_bjdata, from_bson), however the JSON type
# is spelt: nlohmann::json, ordered_json, basic_json<…>, base::Json, a name declared as an alias of
# one of these (using X = …; typedef … X;); on the "…"_json literal, which parses as well; and on a
# stream read into a JSON value with >> (a variable, parameter or member declared with one of those
# types in the same file, or an element of one).
#   tests/support/check_json_parse_calls.sh <source-dir>
set -euo pipefail
src=${1:?source directory}
src=${src%/}
[ -d "$src" ] || {
  echo "no source directory $src"
  exit 1
}

# Every C++ file of the tree, and those outside src/base.
mapfile -d '' everywhere < <(find "$src" -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' -o -name '*.ipp' \) -print0)
outside=()
for file in "${everywhere[@]}"; do
  [[ $file == "$src/base/"* ]] || outside+=("$file")
done

# The JSON type's names: nlohmann's, then every alias of a known name, until no new one appears
# (an alias of an alias included). Aliases count wherever they are declared, src/base too.
names='json|ordered_json|basic_json|Json'
while [ ${#everywhere[@]} -gt 0 ]; do
  type="(typename\\s+)?(::)?(\\w+::)*($names)\\b\\s*(<[^;]*>)?"
  alias="\\b(using\\s+\\K\\w+(?=\\s*=\\s*$type\\s*;)|typedef\\s+$type\\s+\\K\\w+(?=\\s*;))"
  found=$(grep -hoP "$alias" "${everywhere[@]}" | sort -u || true)
  more=$names
  for name in $found; do
    grep -qxE "$names" <<<"$name" || more="$more|$name"
  done
  [ "$more" = "$names" ] && break
  names=$more
done

# A reader's call after one of those names (template arguments allowed), or the _json literal. A
# type of our own that merely holds "json" in its name may have a parse of its own; if that one
# calls nlohmann's, the call inside it is found.
readers='parse|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson'
call="\\b($names)\\b\\s*(<[^;()]*>)?\\s*::\\s*($readers)\\s*\\(|\"_json\\b"
hits=""
[ ${#outside[@]} -gt 0 ] && hits=$(grep -HnP "$call" "${outside[@]}" || true)

# "stream >> value": the names each file declares with a JSON type (`Json v`, `const Json& v`,
# `auto v = Json…`), then >> into one of them. Template argument lists are dropped from a line
# first, so that the closing ">>" of vector<vector<int>> is not read as a stream read.
streamed=""
[ ${#outside[@]} -gt 0 ] && streamed=$(JSON_NAMES="$names" perl -ne '
  BEGIN { $t = qr/(?:typename\s+)?(?:::)?(?:\w+::)*(?:$ENV{JSON_NAMES})\b(?:\s*<[^;()]*>)?/; }
  push @lines, [$., $_];
  $vars{$1} = 1 while /$t\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;=,)\[{]/g;
  $vars{$1} = 1 while /\bauto\s*[&*]*\s*(\w+)\s*=\s*$t/g;
  if (eof) {
    my $v = join("|", map { quotemeta } keys %vars);
    for (@lines) {
      my ($n, $line) = @$_;
      1 while $line =~ s/<[\w:\s,*&]*>//g;
      print "$ARGV:$n:$line" if %vars && $line =~ />>\s*[(*]*\s*(?:$v)\b/;
    }
    @lines = (); %vars = (); close ARGV;
  }' "${outside[@]}")
hits+="${hits:+$'\n'}$streamed"
hits=${hits%$'\n'}
if [ -n "$hits" ]; then
  echo "nlohmann's readers outside src/base (read through base::parse_json_text or parse_json_bytes):"
  echo "$hits"
  exit 1
fi
echo "no call of nlohmann's readers outside $src/base"
