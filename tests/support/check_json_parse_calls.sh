#!/usr/bin/env bash
# Outside src/base, JSON text is read only through the strict reader (base::parse_json_text,
# base::parse_json_bytes) and its nesting budget. nlohmann's parser has no such budget: what it
# builds from a deep document is later dumped or walked by recursion and takes the process down.
# This scan fails on every call of nlohmann's readers outside src/base (parse, sax_parse, the
# parser behind them and the binary ones from_cbor, from_msgpack, from_ubjson, from_bjdata,
# from_bson), however the JSON type is spelt: nlohmann::json, ordered_json, basic_json<…>,
# base::Json, a name declared as an alias of one of these (using X = …; typedef … X;), or the type
# of an expression (decltype(x), also inside a trait such as std::decay_t<decltype(x)>); on the
# "…"_json literal, which parses as well; on nlohmann's own parser class; and on a stream read into
# a JSON value with >> or operator>>(in, v) (a variable, parameter or member declared in the same
# file with one of those types or with a container of them, or an element of one). A call split by
# comments or line breaks counts as one; a call inside a comment or a text does not.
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

# Each file is read as the compiler reads it: a line ending in a backslash joins the next one, and
# comments and the text inside string and character literals are blanked, so that a name split by
# a comment or a line break still reads as one and a name inside a comment or a text does not count.
# The copies keep every line where it was (the lines a joined line swallowed follow it, empty), and
# each literal keeps its quotes and prefix, so "…"_json still reads as the literal it is.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
WORK="$work/code" SRC="$src" perl -0777 -MFile::Path=make_path -ne '
  sub blank { my $s = shift; $s =~ tr/\n/ /c; $s }
  s{((?:[^\n]*\\\n)+)([^\n]*)}{ my ($joined, $last) = ($1, $2); my $n = ($joined =~ s/\\\n//g); "$joined$last" . ("\n" x $n) }ge;
  my $out = "";
  while (1) {
    if (/\G\z/gc) { last }
    elsif (/\G\/\/[^\n]*/gc || /\G\/\*.*?(?:\*\/|\z)/gcs) { $out .= blank($&) }
    elsif (/\G((?:u8|u|U|L)?R)"([^()\\\s"]{0,16})\(/gc) {
      my ($prefix, $delim) = ($1, $2);
      /\G(.*?)(?:\)\Q$delim\E"|\z)/gcs;
      $out .= "$prefix\"" . blank("$delim($1)$delim") . "\"";
    }
    elsif (/\G((?:u8|u|U|L)?)(["\x27])((?:[^\n\\]|\\.)*?)(?:\2|(?=\n)|\z)/gcs) { $out .= "$1$2" . blank($3) . $2 }
    elsif (/\G\.?\d(?:[eEpP][+-]|\x27(?=\w)|[\w.])*/gc || /\G[A-Za-z_]\w*/gc || /\G./gcs) { $out .= $& }
  }
  my $copy = $ENV{WORK} . substr($ARGV, length $ENV{SRC});
  (my $dir = $copy) =~ s{/[^/]*$}{};
  make_path($dir);
  open(my $fh, ">", $copy) or die "$copy: $!";
  print $fh $out;
  close $fh;' "${everywhere[@]}" </dev/null
code=()
outside=()
for file in "${everywhere[@]}"; do
  code+=("$work/code${file#"$src"}")
  [[ $file == "$src/base/"* ]] || outside+=("$work/code${file#"$src"}")
done

# The JSON type's names: nlohmann's, then every alias of a known name, until no new one appears
# (an alias of an alias included). Aliases count wherever they are declared, src/base too.
names='json|ordered_json|basic_json|Json'
while [ ${#code[@]} -gt 0 ]; do
  type="(typename\\s+)?(::\\s*)?(\\w+\\s*::\\s*)*($names)\\b\\s*(<[^;]*>)?"
  alias="\\b(using\\s+\\K\\w+(?=\\s*=\\s*$type\\s*;)|typedef\\s+$type\\s+\\K\\w+(?=\\s*;))"
  found=$(grep -hozP "$alias" "${code[@]}" | tr '\0' '\n' | sort -u || true)
  more=$names
  for name in $found; do
    grep -qxE "$names" <<<"$name" || more="$more|$name"
  done
  [ "$more" = "$names" ] && break
  names=$more
done

# Every mention of a reader after one of those names or after a decltype (template arguments
# allowed, on the type or the reader), called or not (a reader whose address is taken is called
# elsewhere), of nlohmann's parser classes in its detail namespace, and the _json literal, written
# as a literal or as its operator. The type of a decltype is not known here: one of our own types
# spelt that way is named instead. A type of our own that merely holds "json" in
# its name may have a parse of its own; if that one calls nlohmann's, the call inside it is found.
# Each hit names the line where it begins.
readers='parse|sax_parse|parser|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson'
# decltype(…) with its parentheses balanced, then the closing brackets of the traits around it.
decltype_of="\\bdecltype\\s*(\\((?:[^()]++|(?-1))*+\\))(?:\\s*>|\\s*::\\s*type\\b)*"
call="\\b($names)\\b\\s*(<[^;()]*>)?\\s*::\\s*(template\\s+)?($readers)\\b|$decltype_of\\s*::\\s*(template\\s+)?($readers)\\b"
call+="|\\bdetail\\s*::\\s*(parser|binary_reader|json_sax_dom_parser|json_sax_dom_callback_parser)\\b"
call+="|\"_json\\b|\\boperator\\s*\"\"\\s*_json\\b"
# Prints "<file>:<line>:<that line>" for each match of $PATTERN in the files named, reading each
# file as a whole.
matches() {
  PATTERN="$1" perl -0777 -ne '
    my @lines = split /\n/, $_, -1;
    while (/$ENV{PATTERN}/g) {
      my $n = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
      print "$ARGV:$n:$lines[$n - 1]\n";
    }' "${@:2}"
}
hits=""
[ ${#outside[@]} -gt 0 ] && hits=$(matches "$call" "${outside[@]}")

# Reads through a value: the names each file declares with a JSON type (`Json v`, `const Json& v`,
# `auto v = Json…`) or with a container of one (`std::vector<Json> v`, `std::map<K, Json>& v`), and
# a member of any of those types declared anywhere in the tree (`s.doc`, `p->body`), then
#   - >> or operator>>(stream, …) into one of them or an element of one;
#   - nlohmann's old reading << (`doc << stream`, `operator<<(doc, stream)`), where the value starts
#     the expression (a value written to a stream follows its <<);
#   - a reader called through one (`doc.parse(text)`, `p->doc.from_cbor(bytes)`), also through a
#     name bound to one (`auto& r = doc; r = r.parse(text);`).
# Also a reader called on a template's type parameter (`J::parse`), whose type is known only where
# the template is used. Template argument lists are dropped first (their line breaks kept), so
# that the closing ">>" of vector<vector<int>> is not read as a stream read.
declared() {
  JSON_NAMES="$names" perl -0777 -ne '
    my $t = qr/(?:typename\s+)?(?:::\s*)?(?:\w+\s*::\s*)*(?:$ENV{JSON_NAMES})\b(?:\s*<[^;()]*>)?/;
    print "$1\n" while /$t\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;=,)\[{]/g;
    print "$1\n" while /\bauto\s*[&*]*\s*(\w+)\s*=\s*$t/g;
    print "$1\n" while /\b\w+\s*<[^;(){}]*?$t[^;(){}]*>\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;=,)\[{(]/g;' "$@"
}
members=$(declared "${code[@]}" | sort -u | paste -sd'|' -)
streamed=""
[ ${#outside[@]} -gt 0 ] && streamed=$(JSON_NAMES="$names" JSON_MEMBERS="$members" READERS="$readers" perl -0777 -ne '
  my $t = qr/(?:typename\s+)?(?:::\s*)?(?:\w+\s*::\s*)*(?:$ENV{JSON_NAMES})\b(?:\s*<[^;()]*>)?/;
  my (%vars, %params);
  $vars{$1} = 1 while /$t\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;=,)\[{]/g;
  $vars{$1} = 1 while /\bauto\s*[&*]*\s*(\w+)\s*=\s*$t/g;
  $vars{$1} = 1 while /\b\w+\s*<[^;(){}]*?$t[^;(){}]*>\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;=,)\[{(]/g;
  # A name bound to one of those values (`auto& r = doc;`, `const auto* p = &s.body;`, a reference
  # of such a reference) is one too, until no new name appears.
  my $index_of = qr/(?:\s*\[[^\]]*\])*/;
  for (my $grew = 1; $grew && (%vars || $ENV{JSON_MEMBERS} ne "");) {
    $grew = 0;
    my @of;
    push @of, "(?:" . join("|", map { quotemeta } keys %vars) . ")\\b" if %vars;
    push @of, "\\w+$index_of(?:\\s*(?:\\.|->)\\s*\\w+$index_of)*\\s*(?:\\.|->)\\s*(?:$ENV{JSON_MEMBERS})\\b"
      if $ENV{JSON_MEMBERS} ne "";
    my $of = "(?:" . join("|", @of) . ")";
    while (/\bauto\s*(?:const\s*)?[&*]*\s*(\w+)\s*(?:=\s*|[{(]\s*)[&*(\s]*$of$index_of\s*\)*\s*[;,)}]/g) {
      $grew = 1 unless $vars{$1}++;
    }
  }
  while (/\btemplate\s*<([^;{}()]*)>/g) {
    my $list = $1;
    $params{$1} = 1 while $list =~ /\b(?:typename|class)\s*(?:\.\.\.\s*)?(\w+)/g;
  }
  my @lines = split /\n/, $_, -1;
  my $text = $_;
  1 while $text =~ s/<[\w:\s,*&]*>/ $& =~ tr{\n}{}cdr /ge;
  my $r = $ENV{READERS};
  my (@forms, $through);
  my $index = qr/(?:\s*\[[^\]]*\])*/;
  my @values;
  push @values, "(?:" . join("|", map { quotemeta } keys %vars) . ")\\b" if %vars;
  push @values, "\\w+$index(?:\\s*(?:\\.|->)\\s*\\w+$index)*\\s*(?:\\.|->)\\s*(?:$ENV{JSON_MEMBERS})\\b"
    if $ENV{JSON_MEMBERS} ne "";
  if (@values) {
    my $value = "(?:" . join("|", @values) . ")$index";
    push @forms, qr/(?:>>|\boperator\s*>>\s*\(\s*[^,;()]*(?:\([^()]*\)[^,;()]*)*,)\s*[(*]*\s*$value/;
    push @forms, qr/(?:\A|(?<=[;{}(,=]))\s*[(*]*\s*$value\s*\)*\s*<<(?!=)/;
    push @forms, qr/\boperator\s*<<\s*\(\s*[(*]*\s*$value/;
    $through = qr/$value\s*\z/;
  }
  if (%params) {
    my $p = join("|", map { quotemeta } keys %params);
    push @forms, qr/\b(?:$p)\s*::\s*(?:template\s+)?(?:$r)\b/;
  }
  my %seen;
  my $report = sub {
    my $at = shift;
    $at++ while substr($text, $at, 1) =~ /\s/;
    my $n = 1 + (substr($text, 0, $at) =~ tr/\n//);
    print "$ARGV:$n:$lines[$n - 1]\n" unless $seen{$n}++;
  };
  for my $form (@forms) {
    $report->($-[0]) while $text =~ /$form/g;
  }
  # A reader through a value: the reader is rare, so it is found first and what stands before it
  # is read back from there.
  if ($through) {
    while ($text =~ /(?:\.|->)\s*(?:template\s+)?(?:$r)\b/g) {
      my $end = $-[0];
      my $from = $end > 400 ? $end - 400 : 0;
      my $before = substr($text, $from, $end - $from);
      $report->($from + $-[0]) if $before =~ /$through/;
    }
  }' "${outside[@]}")
hits+="${hits:+$'\n'}$streamed"
hits=${hits%$'\n'}
if [ -n "$hits" ]; then
  echo "nlohmann's readers outside src/base (read through base::parse_json_text or parse_json_bytes):"
  # The hits name the copies; the user reads the sources' names.
  echo "${hits//"$work/code"/$src}"
  exit 1
fi
echo "no call of nlohmann's readers outside $src/base"
