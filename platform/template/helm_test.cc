// The engine against the real helm: every text of the tables below is rendered by the engine
// and by `helm template` (which renders chart templates with the same language and the same
// function library), and the two answers must agree byte for byte.
//
// How a table runs, and what is compared: test/templatepeer/templatepeer.h.
//
// helm's own functions (include, tpl, required, lookup, toToml) are not part of the engine,
// and helm's replacement of "<no value>" in manifests is bypassed by the encoding. Random and
// time-dependent functions are checked by their properties elsewhere (properties_test.cc).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"
#include "test/helmfixture/helmfixture.h"
#include "test/templatepeer/templatepeer.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"

namespace vuvedu::tmpl {
namespace {

using namespace vuvedu::templatepeer;  // NOLINT: the tables are written in the peer's terms
using nlohmann::json;

// The language: actions, pipelines, variables, control, comparisons, printing, literals,
// white space, nil and missing keys.
TEST(HelmPeer, Language) {
  CompareWithHelm({
      // Actions, literals and printing.
      {R"~(plain text)~"},
      {R"~({{ .name }}-{{ .cluster.name | lower }})~"},
      {R"~({{ typeOf . }} {{ typeOf .a }} {{ .a }} {{ .f }})~"},
      {R"~({{ .missing }}|{{ .n }}|{{ print .n }}|{{ .l }}|{{ .e }}|{{ .em }})~"},
      {R"~({{ printf "%v" .n }}{{ .n }}{{ $n := .n }}{{ $n }}|{{ list .n }})~"},
      {R"~({{ $ }})~"},
      {R"~({{ printf "%T %T %T %T %T %T" . .l .m .s .n .t }})~"},
      {R"~({{ printf "%T %T %T %T" 1 1.5 'a' "s" }} {{ 'a' }} {{ printf "%T" 1e3 }} {{ 1e3 }} {{ 0x1F }} {{ 1_000 }} {{ 0b101 }} {{ 0o17 }} {{ 017 }})~"},
      {R"~({{ -017 }} {{ +5 }} {{ .5 }} {{ 0x1p-2 }} {{ 1. }} {{ -0 }} {{ 0.0 }} {{ 1E2 }} {{ -9223372036854775808 }} {{ 9223372036854775807 }})~"},
      {R"~({{ 'a' }} {{ '\n' }} {{ '\x41' }} {{ '\u00e9' }} {{ 'é' }} {{ printf "%c" 'é' }} {{ '\'' }})~"},
      {R"~({{ "a\x41\u00e9\U0001F600\101" }} {{ "tab\there" | len }} {{ `raw\n` }})~"},
      {R"~({{ `multi
line` }})~"},
      {R"~({{ 3.0 | printf "%T" }} {{ 3e0 | printf "%T" }} {{ 0x10 | printf "%T" }} {{ 'a' | printf "%T" }})~"},
      {R"~({{ 18446744073709551615 }})~", true},
      {R"~({{ 9223372036854775808 }})~", true},
      {R"~({{ 08 }})~", true},
      {R"~({{ 1e400 }})~", true},
      {R"~({{ 1__0 }})~", true},
      {R"~({{ 0x }})~", true},
      {R"~({{ 'ab' }})~", true},
      {R"~({{ "bad\q" }})~", true},
      {R"~({{ nil }})~", true},
      {R"~({{ nil | print }})~", true},
      // Operands stand apart: what follows one directly is refused, not read as a call or a
      // chain.
      {R"~({{ upper(.s) }})~", true},
      {R"~({{ .m.z. }})~", true},
      {R"~({{ 1.2.3 }})~", true},
      {R"~({{ .l.0 }})~", true},
      {R"~({{ ."s" }})~", true},
      {R"~({{ .s"a" }})~", true},
      {R"~({{ .s→ }})~", true},
      {R"~({{ 1+1 }})~", true},
      {R"~({{ "a""b" }})~", true},
      {R"~({{ print .s .n }} {{ print (.s) .s }} {{ print .s|upper }} {{ $x:=.s }}{{ $x }} {{ range $i,$e := .list }}{{ $i }}{{ end }})~"},
      // Parse errors as the language words them.
      {R"~({{ range $k, $v, $w := .m }}{{ end }})~", true},
      {R"~({{ | upper }})~", true},
      {R"~({{ .s || upper }})~", true},
      {R"~({{ /* c */ }})~", true},
      {R"~({{ print .s # }})~", true},
      {R"~({{ "a" | if }})~", true},
      {R"~({{ print 1 end }})~", true},
      {R"~({{ template }})~", true},
      {R"~({{ → }})~", true},
      // A "|" before the end of a pipeline leaves an empty last command, which is dropped.
      {R"~({{ .s | }}|{{ .s | upper | }}|{{ (.s |) }}|{{ if .s | }}y{{ end }}|{{ $x := .s | }}{{ $x }}|{{ 1 | }})~"},
      {R"~({{ .s | | upper }})~", true},
      {R"~({{ if | }}{{ end }})~", true},
      {R"~({{ 1 | 2 | | }})~", true},
      // Errors in the order of the text: a lexing error is reported where the parse reaches it.
      {R"~({{ $undefined"a" }})~", true},
      {R"~({{ .s( }})~", true},
      {R"~({{ $undefined 1a }})~", true},
      {R"~({{ upper(.s) }}{{ "x
}})~",
       true},
      {R"~({{ 1 "x
}})~",
       true},
      {R"~({{ else | }})~", true},
      {R"~({{ end 1 }})~", true},
      {R"~({{ if 1 }}{{ else with 1 }}{{ end }})~", true},
      // A parenthesized pipeline given arguments.
      {R"~({{ (.s) 1 }})~", true},
      {R"~({{ "x" | (.s | upper) }})~", true},
      {R"~({{ $y := (.s) (.s) }})~", true},
      // White space and comments.
      {R"~(a  {{- .name -}}  b)~"},
      {R"~({{- /* c */ -}} a {{- 1 -}} b {{ "x" -}}  c)~"},
      {R"~(a {{/* comment */}} b)~"},
      {R"~(x
  {{- if true }}
  y
  {{- end }}
z)~"},
      {R"~({{ 3 -}} )~"},
      // Control.
      {R"~({{ if .t }}yes{{ else }}no{{ end }})~"},
      {R"~({{ if .fl }}1{{ else if .z }}2{{ else if .t }}3{{ end }})~"},
      {R"~({{ if .n }}y{{ else }}n{{ end }}{{ if now }}t{{ end }}{{ if (semver "1.0.0") }}s{{ end }}{{ if 0.0 }}f{{ end }}{{ if .em }}m{{ end }})~"},
      {R"~({{ with .m.z }}{{ .y }}{{ end }}|{{ with .e }}x{{ else }}no{{ end }}|{{ with .z }}x{{ else with .s }}{{ . }}{{ end }})~"},
      {R"~({{ $x := 1 }}{{ with $x := 2 }}{{ $x }}{{ end }}{{ $x }})~"},
      {R"~({{ with $y := 5 }}{{ $y }}{{ end }}{{ $y }})~", true},
      {R"~({{ range .list }}[{{ . }}]{{ end }})~"},
      {R"~({{ range $i, $e := .l }}{{ $i }}:{{ $e }};{{ end }})~"},
      {R"~({{ range $k, $v := .m }}{{ $k }}={{ $v }};{{ end }})~"},
      {R"~({{ range $k, $v := .labels }},{{ $k }}={{ $v | quote }}{{ end }})~"},
      {R"~({{ range .e }}x{{ else }}empty{{ end }}|{{ range .em }}x{{ else }}empty{{ end }}|{{ range .n }}x{{ else }}nil{{ end }}|{{ range .missing }}x{{ else }}miss{{ end }})~"},
      {R"~({{ range $e := splitList "," "a,b" }}{{ $e }}{{ end }}{{ range until 3 }}{{ . }}{{ end }})~"},
      {R"~({{ range $i, $e := .l }}{{ if eq $i 1 }}{{ break }}{{ end }}{{ $e }}{{ end }}|{{ range $i, $e := .l }}{{ if eq $i 1 }}{{ continue }}{{ end }}{{ $e }}{{ end }})~"},
      {R"~({{ range $i := .l }}{{ end }}{{ $i }})~", true},
      {R"~({{ range 3 }}{{ . }}{{ end }})~", true},
      {R"~({{ range .s }}{{ . }}{{ end }})~", true},
      {R"~({{ range .a }}{{ . }}{{ end }})~", true},
      {R"~({{ range .list }}{{ .x }}{{ end }})~", true},
      {R"~({{ range $e := .l }}{{ $e.x }}{{ end }})~", true},
      {R"~({{ break }})~", true},
      {R"~({{ $x := 1 }}{{ if true }}{{ $x = 2 }}{{ $y := 3 }}{{ end }}{{ $x }})~"},
      {R"~({{ $x := 1 }}{{ range .l }}{{ $x = . }}{{ end }}{{ $x }})~"},
      {R"~({{ $x := 1 }}{{ $x := 2 }}{{ $x }})~"},
      {R"~({{ $y }})~", true},
      {R"~({{ $y = 1 }})~", true},
      {R"~({{ .m.z.y }} {{ $.m.k }} {{ with .m }}{{ $.s }}{{ end }})~"},
      {R"~({{ template "t1" .s }}{{ template "t1" }})~", false, "p",
       R"~({{ define "t1" }}[{{ . }}]{{ end }})~"},
      {R"~({{ template "t2" . }})~", false, "p",
       R"~({{ define "t2" }}{{ .name }}/{{ $.s }}{{ end }})~"},
      {R"~({{ template "nope" }})~", true},
      {R"~({{ block "b1" .s }}<{{ . }}>{{ end }})~"},
      {R"~({{ block "b2" }}x{{ end }})~", true},
      // Pipelines and arguments.
      {R"~({{ .name | printf "%s!" | upper }})~"},
      {R"~({{ "a" | printf "%s-%s" "b" }})~"},
      {R"~({{ 1 | eq 1 }} {{ .s | len }} {{ 3 | printf "%d" | len }})~"},
      {R"~({{ (index .list 1) }}{{ (.m).z.y }})~"},
      {R"~({{ .n | upper }})~", true},
      {R"~({{ upper .n }})~", true},
      {R"~({{ upper .missing }})~", true},
      {R"~({{ upper 1 }})~", true},
      {R"~({{ upper (list) }})~", true},
      {R"~({{ repeat "2" "x" }})~", true},
      {R"~({{ repeat 2.5 "x" }})~", true},
      {R"~({{ repeat 2.0 "x" }} {{ repeat 1e1 "x" }} {{ repeat 0x2 "y" }})~"},
      {R"~({{ repeat .i "x" }})~", true},
      {R"~({{ repeat nil "x" }})~", true},
      {R"~({{ repeat (add 1 1) "x" }})~", true},
      {R"~({{ ternary 1 2 "s" }})~", true},
      {R"~({{ ternary 1 2 .n }})~", true},
      {R"~({{ set .s "k" 1 }})~", true},
      {R"~({{ .m.k 1 }})~", true},
      {R"~({{ .s 1 }})~", true},
      {R"~({{ 1 2 }})~", true},
      {R"~({{ 1 | 2 }})~", true},
      {R"~({{ nofunc }})~", true},
      {R"~({{ upper   "a"    | repeat  (div 1 0)   }})~", true},
      {R"~({{ .m.k | repeat 2 | div 1 0 }})~", true},
      {R"~({{ div 1 0 | printf "%d" }})~", true},
      {R"~({{ if div 1 0 }}{{ end }})~", true},
      {R"~({{ range $i, $v := div 1 0 }}{{ end }})~", true},
      // Fields of what is not a map.
      {R"~({{ .s.x }})~", true},
      {R"~({{ .a.x }})~", true},
      {R"~({{ .l.x }})~", true},
      {R"~({{ .n.x }})~", true},
      {R"~({{ .missing.x }})~", true},
      {R"~({{ $x := .n }}{{ $x.y }})~"},
      {R"~({{ .m.k.y }})~", true},
      {R"~({{ $m := .m }}{{ $m.k.y }})~", true},
      {R"~({{ (1).x }})~", true},
      {R"~({{ (split "," "a,b")._1 }}|{{ (split "," "a,b").zz | printf "%q" }})~"},
      // Comparisons.
      {R"~({{ eq .a 1.0 }} {{ eq "a" "a" "b" }} {{ eq 1 2 1 }} {{ ne 1 2 }} {{ lt 1 2 }} {{ le 2 2 }} {{ gt "b" "a" }} {{ ge 1.5 2.5 }})~"},
      {R"~({{ eq .a 1 }})~", true},
      {R"~({{ eq 1 1.0 }})~", true},
      {R"~({{ lt 1 2.5 }})~", true},
      {R"~({{ eq .l .l }})~", true},
      {R"~({{ eq .l 1 }})~", true},
      {R"~({{ eq .n nil }} {{ eq .missing nil }} {{ eq nil nil }} {{ eq 1 nil }} {{ eq nil 1 }} {{ eq "a" nil }})~"},
      {R"~({{ eq .n .n }} {{ eq .n .missing }} {{ eq .s .n }} {{ eq 1 .missing }})~"},
      {R"~({{ eq .s 1 }})~", true},
      {R"~({{ lt .s "y" }} {{ lt "a" "b" }} {{ le "b" "a" }})~"},
      {R"~({{ lt true false }})~", true},
      {R"~({{ lt nil 1 }})~", true},
      {R"~({{ lt .n 1 }})~", true},
      {R"~({{ lt "a" 1 }})~", true},
      {R"~({{ eq (add 1 1) 2 }} {{ eq (len "ab") 2 }} {{ eq (int64 2) (int 2) }} {{ lt (int64 1) 2 }})~"},
      {R"~({{ eq (index "a" 0) 97 }} {{ lt (index "a" 0) 98 }} {{ gt (index "b" 0) (int64 97) }})~"},
      {R"~({{ eq (genCA "x" 1).Cert "" }} {{ eq (semver "1.2.3") (semver "1.2.3") }})~"},
      {R"~({{ ne 1 2 3 }})~", true},
      {R"~({{ eq 1 }})~", true},
      {R"~({{ eq }})~", true},
      // and, or, not.
      {R"~({{ if and .a .s }}1{{ end }}{{ and 1 0 2 }}{{ or 0 "" "x" }}{{ or 0 "" }})~"},
      {R"~({{ and .n 1 }}|{{ or .n .missing }}|{{ and 1 .l }}|{{ or .missing }}|{{ printf "%T" (or .n) }})~"},
      {R"~({{ or .t (fail "not evaluated") }} {{ and .fl (fail "not evaluated") }} {{ 0 | and 1 }} {{ 1 | or 0 }})~"},
      {R"~({{ not 0 }}{{ not .l }}{{ not .n }}{{ "x" | not }})~"},
      {R"~({{ and }})~", true},
      {R"~({{ not }})~", true},
      {R"~({{ not 1 2 }})~", true},
      // len, index, slice, print.
      {R"~({{ len . }} {{ printf "%T" (len .) }} {{ len .s }} {{ len .l }} {{ len "héllo" }} {{ len .m }})~"},
      {R"~({{ len 3 }})~", true},
      {R"~({{ len nil }})~", true},
      {R"~({{ len .n }})~", true},
      {R"~({{ index .m "k" }} {{ index .m "zz" }} {{ index .l 0 }} {{ index .m "z" "y" }} {{ index .l }} {{ index .s }})~"},
      {R"~({{ printf "%T" (index "abc" 1) }} {{ index "abc" 1 }} {{ index (split "," "a,b") "_0" }} {{ index (split "," "a,b") "zz" | printf "%q" }})~"},
      {R"~({{ index .l 5 }})~", true},
      {R"~({{ index .l -1 }})~", true},
      {R"~({{ index .l 1.0 }})~", true},
      {R"~({{ index .m 1 }})~", true},
      {R"~({{ index 1 1 }})~", true},
      {R"~({{ index .n "x" }})~", true},
      {R"~({{ index .s 0 1 }})~", true},
      {R"~({{ print 1 2 "a" "b" 3 nil }} {{ println 1 "a" }})~"},
      {R"~({{ print nil }} {{ print .missing }} {{ print }}|{{ println }}|{{ printf "" }})~"},
      {R"~({{ printf }})~", true},
      {R"~({{ printf 1 }})~", true},
      {R"~({{ html "<a&'\">" }} {{ js "<a&'\"=\n\\é>" }} {{ urlquery "a b&c=d/é" }} {{ html 1 2 }} {{ urlquery 1 "a" }} {{ html .html }})~"},
      {R"~({{ urlquery "a" 1 nil }}|{{ html "a" nil }}|{{ js nil 1 }}|{{ html .n }}|{{ .n | urlquery }}|{{ html .missing }}|{{ js nil nil }}|{{ html (list nil) }})~"},
      {R"~({{ call .s }})~", true},
      // Everyday texts of application sets.
      {R"~({{ .name | lower }}-{{ .cluster.name | lower | trunc 20 }}{{ range $k, $v := .labels }},{{ $k }}={{ $v | quote }}{{ end }}{{ if eq .s "x" }} replicas={{ add .i 2 }}{{ else }} replicas=1{{ end }} {{ default "main" .revision }} {{ .path | base }})~"},
  });
}

// Texts.
TEST(HelmPeer, Strings) {
  CompareWithHelm(
      {
          {R"~({{ upper "héllo ß ǆ" }}|{{ lower "HÉLLO İ Σ" }}|{{ upper .u }})~"},
          {R"~({{ title "hello-world o'neil foo_bar 1st élan x.y" }}|{{ title "HELLO wORLD" }}|{{ untitle "Hello World ÉLAN" }}|{{ title "ǆemal" }})~"},
          {R"~({{ swapcase "Hello World É ß 123" }}|{{ swapcase "This Is A.Test" }}|{{ swapcase "ǅ" }})~"},
          {R"~({{ snakecase "FirstName" }}|{{ snakecase "HTTPServer" }}|{{ snakecase "http_server" }}|{{ snakecase "first name" }}|{{ snakecase "ABCdef" }}|{{ snakecase "foo-bar" }}|{{ snakecase "foo.bar" }}|{{ snakecase "a1B2" }}|{{ snakecase "already_snake_Case" }}|{{ snakecase "  lead" }}|{{ snakecase "Ünïcode Wörd" }})~"},
          {R"~({{ snakecase "a12b" }}|{{ snakecase "a12B" }}|{{ snakecase "AB12cd" }}|{{ snakecase "AB12CD" }}|{{ snakecase "12AB" }}|{{ snakecase "HTTP2xx" }}|{{ snakecase "Bld4Floor" }}|{{ snakecase "a1b2c3" }}|{{ snakecase "a-1B" }}|{{ snakecase "XMLHttpRequest" }}|{{ snakecase "iOS" }}|{{ snakecase "helloWORLD123" }}|{{ snakecase "GL11Version" }})~"},
          {R"~({{ snakecase "a$$b" }}|{{ snakecase "x$" }}|{{ snakecase "a+b" }}|{{ snakecase "a.B" }}|{{ snakecase "a(b)" }}|{{ snakecase "a日b" }}|{{ snakecase "aǅb" }}|{{ snakecase "__a__b__" }}|{{ snakecase "a _ b" }}|{{ snakecase "a\tb" }}|{{ snakecase "a1²b" }})~"},
          {R"~({{ camelcase "http_server" }}|{{ camelcase "first name" }}|{{ camelcase "foo-bar" }}|{{ camelcase "FirstName" }}|{{ camelcase "HTTP_SERVER" }}|{{ camelcase "a.b" }}|{{ camelcase "__x__y" }}|{{ camelcase "ünï_cöde" }}|{{ camelcase "x1_y2" }})~"},
          {R"~({{ camelcase "HTTPServer" }}|{{ camelcase "XMLHttpRequest" }}|{{ camelcase "abcDEFghi" }}|{{ camelcase "AB12CD" }}|{{ camelcase "12AB" }}|{{ camelcase "a___b" }}|{{ camelcase "a _ b" }}|{{ camelcase "_" }}|{{ camelcase "__" }}|{{ camelcase "_-_" }}|{{ camelcase "-a-" }}|{{ camelcase "trailing " }}|{{ camelcase "ǅa" }})~"},
          {R"~({{ kebabcase "FirstName" }}|{{ kebabcase "HTTPServer" }}|{{ kebabcase "first_name" }}|{{ kebabcase "first name" }}|{{ kebabcase "ABCdef" }}|{{ kebabcase "a1B2" }}|{{ kebabcase "foo.bar" }}|{{ kebabcase "__a__b__" }})~"},
          {R"~({{ replace "" "-" "abc" }}|{{ replace "a" "" "banana" }}|{{ replace "" "" "x" }}|{{ replace "" "é" "ñú" }}|{{ replace " " "-" "a b c" }})~"},
          {R"~({{ trunc 3 "héllo" }}|{{ trunc -3 "héllo" }}|{{ trunc 10 "ab" }}|{{ trunc -10 "ab" }}|{{ trunc 0 "ab" }}|{{ trunc -9223372036854775808 "ab" }})~"},
          {R"~({{ abbrev 5 "hello world" }}|{{ abbrev 3 "hello" }}|{{ abbrev 4 "hello" }}|{{ abbrev 5 "héllo wörld" }}|{{ abbrev 20 "short" }})~"},
          {R"~({{ abbrevboth 5 10 "1234 5678 9123" }}|{{ abbrevboth 0 10 "1234 5678 9123" }}|{{ abbrevboth 20 10 "1234 5678 9123" }}|{{ abbrevboth 4 6 "abcdefghij" }}|{{ abbrevboth 1 7 "abcdefghijk" }}|{{ abbrevboth 3 3 "abcdef" }})~"},
          {R"~({{ abbrevboth -9223372036854775808 5 "abcdefghijk" }}|{{ abbrevboth 9223372036854775807 9223372036854775807 "abc" }}|{{ abbrevboth 5 9223372036854775807 "abcdefghijk" }}|{{ abbrevboth 9223372036854775807 8 "abcdefghijk" }})~"},
          {R"~({{ substr 1 3 "héllo" }}|{{ substr -1 3 "hello" }}|{{ substr 2 -1 "hello" }}|{{ substr 0 100 "hello" }}|{{ substr 0 0 "" }})~"},
          {R"~({{ substr 3 1 "hello" }})~", true},
          {R"~({{ substr 10 12 "hello" }})~", true},
          {R"~({{ substr -1 100 "hello" }})~", true},
          {R"~({{ repeat 3 "ab" }}|{{ repeat 0 "x" }}|{{ repeat 9223372036854775807 "" }})~"},
          {R"~({{ repeat -1 "x" }})~", true},
          {R"~({{ trimAll "$" "$5.00$" }}|{{ trimall "ab" "abcba" }}|{{ trim "  \t x \n " }}|{{ trim "\u00a0x\u00a0" }}|{{ trimSuffix ".git" "r.git" }}|{{ trimPrefix "v" "v1" }}|{{ trimAll "é" "éaé" }})~"},
          {R"~({{ nospace " a\tb\nc\u00a0d " }}|{{ initials "vorn cd\tengine" }}|{{ initials "  lead trail  " }}|{{ initials "élan vital" }})~"},
          {R"~({{ wrap 5 "aaa bbb ccc" }}|{{ wrap 3 "abcdefgh ij" }}|{{ wrapWith 5 "<br>" "aaa bbb ccc ddd" }}|{{ wrap 10 "a\nb c" }}|{{ wrap 0 "a b" }}|{{ wrap -1 "a b" }}|{{ wrap 2 "héllo wörld" }}|{{ wrap 4 "  lead  spaces  " }})~"},
          {R"~({{ wrapWith 3 "|" "abcdefgh ij" }}|{{ wrap 9223372036854775807 "a b" }}|{{ wrapWith -9223372036854775808 "/" "a b" }})~"},
          {R"~({{ indent 2 "a\nb" }}|{{ nindent 2 "a\nb" }}|{{ indent 0 "" }}|{{ indent 1 "a\n" }})~"},
          {R"~({{ indent -1 "x" }})~", true},
          {R"~({{ quote "a" 1 nil "b" }}|{{ squote "a" nil 2 }}|{{ cat "a" nil 1 (list 1 2) }}|{{ quote }}|{{ cat }}|{{ quote "é\n\"" }}|{{ squote "a'b" }}|{{ quote .f .l }})~"},
          {R"~({{ contains "" "abc" }}|{{ hasPrefix "" "a" }}|{{ hasSuffix "c" "abc" }}|{{ contains "b" "abc" }}|{{ plural "one" "many" 1 }}|{{ plural "one" "many" 0 }})~"},
          {R"~({{ split "," "a,b,,c" }}|{{ split "" "abc" }}|{{ splitList "" "abc" }}|{{ splitList "," "" }}|{{ splitn "," 2 "a,b,c" }}|{{ splitn "," 0 "a,b" }}|{{ splitn "," -1 "a,b,c" }}|{{ splitn "" 2 "abc" }})~"},
          {R"~({{ $s := split "/" "a/b" }}{{ $s._1 }} {{ splitList "," "x,y" }} {{ $n := splitn "-" 2 "a-b-c" }}{{ $n._1 }} {{ printf "%T %T" (split "," "a") (splitList "," "a") }})~"},
          {R"~({{ join "," (list 1 "a" nil true) }}|{{ join "," "abc" }}|{{ join "-" (splitList "," "a,b") }}|{{ join "," 5 }}|{{ join "," nil }}|{{ join "," (dict "a" 1) }}|{{ join "," .list }})~"},
          {R"~({{ sortAlpha (list "b" "A" "a" 10 2) }}|{{ sortAlpha "x" }}|{{ sortAlpha 5 }}|{{ sortAlpha nil }}|{{ toStrings (list 1 "a" nil 2.5) }}|{{ toStrings "x" }}|{{ toStrings nil }}|{{ sortAlpha .list }})~"},
          {R"~({{ sha1sum "" }}|{{ sha256sum "abc" }}|{{ sha512sum "a" | trunc 10 }}|{{ adler32sum "" }}|{{ adler32sum "hello" }}|{{ sha1sum .u }})~"},
          {R"~({{ toString 1.0 }} {{ toString 1e6 }} {{ toString (list 1 2) }} {{ toString .f }} {{ toString true }} {{ toString (semver "1.2.3") }} {{ toString nil }} {{ toString (toDate "2006" "2020") }})~"},
          {R"~({{ hello }})~"},
          // Regular expressions.
          {R"~({{ regexMatch "^a" "abc" }}|{{ regexMatch "(" "x" }}|{{ regexFind "[0-9]+" "a12b34" }}|{{ regexFindAll "[0-9]" "a1b2c3" -1 }}|{{ regexFindAll "[0-9]" "a1b2c3" 0 }}|{{ regexFindAll "" "abc" -1 }}|{{ regexFindAll "x*" "axxb" -1 }}|{{ regexFindAll "[0-9]" "a1b2c3" 2 }})~"},
          {R"~({{ mustRegexMatch "(" "x" }})~", true},
          {R"~({{ regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W" }}|{{ regexReplaceAll "a(x*)b" "-ab-axxb-" "$1W" }}|{{ regexReplaceAll "(?P<n>x+)" "axxb" "<$n>" }}|{{ regexReplaceAll "x" "axb" "$$" }}|{{ regexReplaceAll "" "abc" "-" }}|{{ regexReplaceAllLiteral "a(x*)b" "-ab-" "${1}" }}|{{ regexReplaceAll "x" "x" "\\1" }}|{{ regexReplaceAll "(x)" "x" "$2" }})~"},
          {R"~({{ regexReplaceAll "x*" "abc" "-" }}|{{ regexReplaceAll "a|" "banana" "-" }}|{{ regexReplaceAll "(?i)A" "aAa" "b" }}|{{ regexReplaceAll "é" "éàé" "e" }})~"},
          {R"~({{ regexSplit "z+" "azbzzc" -1 }}|{{ regexSplit "z" "azbzc" 2 }}|{{ regexSplit "" "abc" -1 }}|{{ regexSplit "z" "abc" 0 }}|{{ regexSplit "x*" "axxbc" -1 }}|{{ regexSplit "z" "" -1 }}|{{ regexQuoteMeta "1.2+[a]^$\\|?*(){}" }})~"},
          {R"~({{ regexFind "(" "x" }})~", true},
          {R"~({{ mustRegexFindAll "[" "x" 1 }})~", true},
          {R"~({{ mustRegexReplaceAll "a**" "x" "y" }})~", true},
          {R"~({{ mustRegexSplit "\\" "x" 1 }})~", true},
          // Paths.
          {R"~({{ base "a/b.txt" }}|{{ base "" }}|{{ base "/" }}|{{ base "a/b/" }}|{{ dir "a/b.txt" }}|{{ dir "" }}|{{ dir "/a" }}|{{ dir "a" }}|{{ clean "a//b/../c/." }}|{{ clean "" }}|{{ clean "/../a" }}|{{ ext "a/b.tar.gz" }}|{{ ext "a.b/c" }}|{{ isAbs "/x" }}|{{ isAbs "x" }})~"},
          {R"~({{ osBase "a/b" }}|{{ osDir "a/b" }}|{{ osExt "x.y" }}|{{ osClean "a/../b" }}|{{ osIsAbs "/" }}|{{ .path | dir | base }})~"},
      });
}

// Lists, dictionaries, defaults and types.
TEST(HelmPeer, Collections) {
  CompareWithHelm({
      {R"~({{ list 1 "a" }} {{ first .list }} {{ last .list }} {{ rest .list }} {{ initial .list }} {{ first .e }}|{{ last .e }})~"},
      {R"~({{ first .l }}|{{ last .l }}|{{ rest .l }}|{{ initial .l }}|{{ printf "%T" (first (list)) }}|{{ rest .e }}|{{ initial .e }})~"},
      {R"~({{ first nil }})~", true},
      {R"~({{ append nil 1 }})~", true},
      {R"~({{ append .list "z" }} {{ prepend .list "z" }} {{ reverse .list }} {{ uniq .list }} {{ push .l 4 }} {{ append (splitList "," "a") 1 }})~"},
      {R"~({{ concat .l (list 9) (splitList "," "x,y") }}|{{ concat }}|{{ printf "%T %T %T" (append (splitList "," "a") "b") (prepend (splitList "," "a") "b") (slice (splitList "," "a") 0) }})~"},
      {R"~({{ $a := list 1 2 }}{{ $b := append $a 3 }}{{ $c := append $a 4 }}{{ $b }}{{ $c }}{{ $a }})~"},
      {R"~({{ reverse .l }}|{{ uniq (list 1 1 "a" "a" nil nil 1.0 (list 1) (list 1)) }}|{{ without .l "a" nil }}|{{ has "a" .l }}|{{ has 1 .l }}|{{ has 1.0 .l }}|{{ has nil .l }}|{{ has 1 nil }})~"},
      {R"~({{ compact (list 0 "" 1 nil false "x" (list) (dict)) }}|{{ slice .l 1 3 }}|{{ slice .l 2 }}|{{ slice .l }}|{{ slice (list 1 2 3) 1 2 3 }}|{{ chunk 2 .l }}|{{ chunk 3 (list) }}|{{ chunk 2 .list }})~"},
      {R"~({{ chunk 0 .l }})~", true},
      {R"~({{ chunk -1 .l }})~", true},
      {R"~({{ chunk 1 nil }})~", true},
      {R"~({{ slice .e 0 }}|{{ slice .e 0 1 }}|{{ slice .e }}|{{ slice .e 5 1 }}|{{ typeOf (slice .e 0) }}|{{ mustSlice .e 0 1 }}|{{ slice (list) 0 }})~"},
      {R"~({{ slice .l -1 }})~", true},
      {R"~({{ slice .l 1 9 }})~", true},
      {R"~({{ slice (list 1 2 3) 2 1 }})~", true},
      {R"~({{ slice "abc" 1 }})~", true},
      {R"~({{ slice .n 1 }})~", true},
      {R"~({{ uniq "x" }})~", true},
      {R"~({{ mustFirst "x" }})~", true},
      {R"~({{ mustAppend "x" 1 }})~", true},
      {R"~({{ mustChunk 2 "x" }})~", true},
      {R"~({{ mustSlice "x" 1 }})~", true},
      {R"~({{ append .m 1 }})~", true},
      {R"~({{ concat "s" }})~", true},
      {R"~({{ compact "s" }})~", true},
      {R"~({{ reverse "s" }})~", true},
      {R"~({{ without "s" 1 }})~", true},
      {R"~({{ has 1 "s" }})~", true},
      {R"~({{ mustRest .l }} {{ mustLast .l }} {{ mustInitial .l }} {{ mustPrepend .l 0 }} {{ mustPush .l 9 }} {{ mustReverse .l }} {{ mustUniq .l }} {{ mustWithout .l 1 }} {{ mustHas "a" .l }} {{ mustCompact .l }} {{ mustSlice .l 1 }} {{ mustChunk 2 .l }})~"},
      {R"~({{ printf "%T %T %T %T %T" (list) (dict) (tuple) (values .m) (pluck "k" .m) }} {{ printf "%T %T %T %T" (first .l) (first (list)) (rest .l) (reverse (splitList "," "a")) }})~"},
      {R"~({{ printf "%T %T %T %T %T %T %T" (toStrings .l) (splitList "," "a,b") (split "," "a,b") (until 3) (keys .m) (chunk 1 .l) (regexFindAll "a" "aa" -1) }})~"},
      {R"~({{ until 3 }} {{ until -3 }} {{ until 0 }} {{ untilStep 0 10 3 }} {{ untilStep 10 0 -3 }} {{ untilStep 0 10 0 }} {{ untilStep 0 10 -1 }} {{ untilStep 5 1 1 }})~"},
      {R"~({{ seq 5 }} | {{ seq -3 }} | {{ seq 0 }} | {{ seq 2 5 }} | {{ seq 5 2 }} | {{ seq 1 2 10 }} | {{ seq 10 -3 1 }} | {{ seq 1 0 5 }} | {{ seq 1 -1 5 }} | {{ seq }} | {{ seq 1 2 3 4 }})~"},
      {R"~({{ seq 9223372036854775806 9223372036854775807 }} | {{ untilStep 9223372036854775806 9223372036854775807 1 }} | {{ seq -9223372036854775807 -9223372036854775808 }})~"},
      {R"~({{ seq "1" }})~", true},
      // Dictionaries.
      {R"~({{ dict "a" 1 "b" }}|{{ dict 1 2 }}|{{ dict nil 1 }}|{{ dict "a" 1 "a" 2 }}|{{ dict (list 1) 3 }}|{{ dict }})~"},
      {R"~({{ get .m "k" }}|{{ get .m "zz" }}|{{ get .m "z" }}|{{ hasKey .m "k" }}|{{ hasKey .m "zz" }}|{{ keys .m | sortAlpha }}|{{ pick .m "k" "zz" }}|{{ omit .m "k" }}|{{ pluck "k" .m (dict "k" 5) (dict) }})~"},
      {R"~({{ $d := dict "k" "v" "n" 1 }}{{ $d }} {{ get $d "k" }} {{ hasKey $d "n" }} {{ keys $d | sortAlpha }} {{ values (dict "x" 1) }})~"},
      {R"~({{ $d := dict }}{{ $_ := set $d "a" 1 }}{{ $d }}|{{ $_ := unset $d "a" }}{{ $d }}|{{ set $d "x" 2 }}|{{ $d }})~"},
      {R"~({{ $d := dict }}{{ range $i, $e := .list }}{{ $_ := set $d (printf "k%d" $i) $e }}{{ end }}{{ $d }})~"},
      {R"~({{ $_ := set . "added" 1 }}{{ .added }} {{ $_ := unset .m "k" }}{{ .m }} {{ $_ := set .m.z "w" 3 }}{{ .m }})~"},
      {R"~({{ $d := dict "a" "" "b" 0 "c" (dict "x" "") }}{{ merge $d (dict "a" "x" "b" 5 "c" (dict "x" "y" "z" 1) "n" 1) }}|{{ $d }})~"},
      {R"~({{ $d := dict "a" 1 }}{{ $r := mergeOverwrite $d (dict "a" 2 "b" 3) (dict "b" 4) }}{{ $d }}|{{ $r }}|{{ mergeOverwrite (dict "a" (dict "x" 1)) (dict "a" (dict "y" 2)) }}|{{ mergeOverwrite (dict "a" 1) (dict "a" "") }}|{{ mergeOverwrite (dict "a" 1) (dict "a" nil) }})~"},
      {R"~({{ merge (dict "a" nil) (dict "a" 1) }}|{{ merge (dict "a" (list)) (dict "a" (list 1)) }}|{{ merge (dict "a" false) (dict "a" true) }}|{{ merge (dict "a" (dict)) (dict "a" (dict "x" 1)) }}|{{ merge (dict) (dict "a" (list 1)) }}|{{ merge (dict "a" "") (dict "a" "x") }})~"},
      {R"~({{ $m := dict "x" (dict "y" 1) }}{{ $n := merge (dict) $m }}{{ $_ := set $n.x "y" 2 }}{{ $m }})~"},
      {R"~({{ mustMerge (dict "a" 1) (dict "b" 2) }} {{ mustMergeOverwrite (dict "a" 1) (dict "a" 2) }} {{ merge (dict "a" (list 1)) (dict "a" (list 2)) }} {{ mergeOverwrite (dict "a" (list 1)) (dict "a" (list 2)) }})~"},
      {R"~({{ mergeOverwrite (dict "a" "x") (dict "a" (dict "y" 1)) }} {{ mergeOverwrite (dict "a" (dict "y" 1)) (dict "a" "x") }} {{ merge (dict "a" "x") (dict "a" (dict "y" 1)) }} {{ mergeOverwrite (dict "a" (dict "y" 1)) (dict "a" (dict)) }} {{ merge (dict "a" (list)) (dict "a" (dict "y" 1)) }})~"},
      {R"~({{ merge .m (dict "k" "w" "q" 1) }} {{ .m }})~"},
      {R"~({{ dig "m" "z" "y" "none" . }}|{{ dig "m" "q" "none" . }}|{{ dig "zz" "none" .m }}|{{ dig "deep" "a" "b" "c" "" . }})~"},
      {R"~({{ dig "m" "k" "q" "none" . }})~", true},
      {R"~({{ dig "a" "b" }})~", true},
      {R"~({{ deepCopy .m }}|{{ deepCopy 1 }}|{{ $c := deepCopy .m }}{{ $_ := set $c "zz" 1 }}{{ .m }}|{{ mustDeepCopy .l }})~"},
      {R"~({{ deepCopy nil }})~", true},
      {R"~({{ set "s" "k" 1 }})~", true},
      {R"~({{ keys "s" }})~", true},
      {R"~({{ pluck "k" "s" }})~", true},
      {R"~({{ merge (dict) "k" }})~", true},
      // Defaults and flow.
      {R"~({{ empty 0 }}{{ empty "" }}{{ empty nil }}{{ empty (list) }}{{ empty (dict) }}{{ empty false }}{{ empty 0.0 }}{{ empty "0" }}{{ empty .missing }}{{ empty now }}{{ empty (toDate "x" "y") }})~"},
      {R"~({{ default "d" "" }}|{{ default "d" 0 }}|{{ default "d" nil }}|{{ default "d" (list) }}|{{ default "d" "v" }}|{{ default "d" }}|{{ default "d" 1 2 }}|{{ .missing | default "m" }}|{{ default "d" false }}|{{ .n | default 5 }})~"},
      {R"~({{ coalesce nil "" 0 "c" }}|{{ coalesce }}|{{ coalesce nil }}|{{ all 1 "a" }}|{{ all }}|{{ all 1 0 }}|{{ any 0 "" }}|{{ any }}|{{ any 0 1 }})~"},
      {R"~({{ ternary "y" "n" true }}|{{ ternary "y" "n" false }}|{{ ternary 1 2 (eq .s "x") }})~"},
      // Types.
      {R"~({{ typeOf .l }}|{{ typeIs "float64" 1.5 }}|{{ typeIs "int" 1 }}|{{ typeIsLike "int" 1 }}|{{ typeIsLike "*int" 1 }}|{{ kindIs "slice" .l }}|{{ kindOf nil }}|{{ typeOf nil }}|{{ kindOf 1 }}|{{ kindOf (list) }}|{{ kindOf (splitList "a" "b") }}|{{ kindOf .m }})~"},
      {R"~({{ semver "1.2.3" | kindOf }} {{ genCA "x" 1 | kindOf }} {{ now | kindOf }} {{ typeIsLike "*semver.Version" (semver "1.2.3") }} {{ typeIsLike "semver.Version" (semver "1.2.3") }} {{ now | typeOf }} {{ semver "1.2.3" | typeOf }})~"},
      {R"~({{ deepEqual .l .l }}|{{ deepEqual 1 1.0 }}|{{ deepEqual (list 1) (list 1) }}|{{ deepEqual nil nil }}|{{ deepEqual (dict "a" 1) (dict "a" 1) }}|{{ deepEqual .m (deepCopy .m) }})~"},
  });
}

// Numbers: integer and floating-point math, conversions and printf.
TEST(HelmPeer, Numbers) {
  CompareWithHelm(
      {
          {R"~({{ .f1 }} {{ .f2 }} {{ .f3 }} {{ .f4 }} {{ .f5 }} {{ .f6 }} {{ .f7 }} {{ .f8 }} {{ .f9 }} {{ .f10 }} {{ .f11 }} {{ .max }} {{ .min }})~",
           false, "n"},
          {R"~({{ add 1 2 3 }} {{ add1 1 }} {{ sub 5 2 }} {{ mul 2 3 4 }} {{ div 7 2 }} {{ mod 7 2 }} {{ max 1 5 3 }} {{ min 4 2 }} {{ biggest 1 2 }} {{ max 1 }})~"},
          {R"~({{ add 1 2.7 }} {{ add "3" 1 }} {{ add .f .f }} {{ add .str 1 }} {{ add "x" 1 }} {{ add nil 1 }} {{ add true true }} {{ add }} {{ add "010" "0x10" }} {{ add "1_000" "10.0" }})~"},
          {R"~({{ add 9223372036854775807 1 }} {{ add1 9223372036854775807 }} {{ sub -9223372036854775808 1 }} {{ mul 9223372036854775807 2 }} {{ mul 4294967296 4294967296 }} {{ add .max 1 }})~",
           false, "n"},
          {R"~({{ div -9223372036854775808 -1 }} {{ mod -9223372036854775808 -1 }} {{ mod 7 -3 }} {{ mod -7 3 }} {{ div -7 2 }} {{ div .min -1 }} {{ mod .min -1 }})~",
           false, "n"},
          {R"~({{ div 1 0 }})~", true},
          {R"~({{ mod 1 0 }})~", true},
          {R"~({{ div .i .z }})~", true},
          {R"~({{ div 7.9 2 }} {{ div "7" "2" }} {{ mul 2.5 2 }} {{ max 1 "5" 2.9 }} {{ min "x" 3 }} {{ min .n }} {{ printf "%T %T %T %T" (add 1 2) (max 1 2) (min 1 2) (div 4 2) }})~"},
          {R"~({{ addf 0.1 0.2 }} {{ subf 0.3 0.1 }} {{ mulf 0.1 3 }} {{ divf 1 3 }} {{ divf 10 4 }} {{ add1f 0.1 }} {{ divf 2 3 }} {{ divf -2 3 }} {{ divf 1 3 3 }})~"},
          {R"~({{ addf }} {{ addf 1 }} {{ addf "1.5" "x" }} {{ addf .f .i .str .n }} {{ addf true 1 }} {{ mulf 1.1 1.1 1.1 }} {{ subf 1 }} {{ divf 2 }} {{ mulf 3 }} {{ addf 1e300 1e300 }} {{ mulf 1e-300 1e-300 }})~"},
          {R"~({{ divf 1 0 }})~", true},
          {R"~({{ addf (float64 "inf") 1 }})~", true},
          {R"~({{ maxf 1 2.5 "3" }} {{ minf 1 2.5 -1 }} {{ maxf "x" }} {{ minf .n 2 }} {{ printf "%T %T" (maxf 1 2) (addf 1 2) }})~"},
          {R"~({{ floor 1.5 }} {{ floor -1.5 }} {{ ceil 1.2 }} {{ ceil "2.1" }} {{ floor .n }} {{ round 2.5 0 }} {{ round -2.5 0 }} {{ round 1.2345 2 }} {{ round 1.235 2 }} {{ round 1.0049 2 0.4 }} {{ round 3.14159 2 }} {{ round 2 1 }} {{ round 1.55 1 2 }})~"},
          {R"~({{ round 1.55 1 "s" }})~", true},
          {R"~({{ int "010" }} {{ int "0x1F" }} {{ int " 4" }} {{ int "3.9" }} {{ int 3.9 }} {{ int -3.9 }} {{ int "1e3" }} {{ int true }} {{ int nil }} {{ int "0b11" }} {{ int "0o17" }} {{ int "-010" }} {{ int "+5" }} {{ int "1_000" }} {{ int "10.0" }})~"},
          {R"~({{ int64 "9223372036854775808" }} {{ int64 "9223372036854775807" }} {{ int64 1e19 }} {{ int 1e19 }} {{ int64 -1e19 }} {{ int64 "08" }} {{ int64 "0x" }} {{ int64 "0" }} {{ int64 "-0x10" }} {{ int64 .f6 }} {{ int .half }})~",
           false, "n"},
          {R"~({{ atoi "42" }} {{ atoi " 4" }} {{ atoi "4 " }} {{ atoi "3.9" }} {{ atoi "010" }} {{ atoi "+7" }} {{ atoi "-7" }} {{ atoi "99999999999999999999" }} {{ atoi "" }} {{ atoi "0x10" }} {{ atoi "-99999999999999999999" }})~"},
          {R"~({{ float64 "1.5" }} {{ float64 "x" }} {{ float64 "1e3" }} {{ float64 3 }} {{ float64 true }} {{ float64 nil }} {{ float64 "0x10" }} {{ float64 " 1" }} {{ float64 "inf" }} {{ float64 "NaN" }} {{ float64 "1_0" }} {{ float64 "0x1p4" }} {{ float64 "1e400" }})~"},
          {R"~({{ toDecimal "777" }} {{ toDecimal 777 }} {{ toDecimal "8" }} {{ toDecimal "0o17" }} {{ toDecimal "-17" }} {{ toDecimal 17.5 }})~"},
          {R"~({{ printf "%T %T %T %T %T %T %T %T" (add 1 2) (addf 1 2) (atoi "1") (int 1) (int64 1) (float64 1) (toDecimal "7") (randInt 1 2) }})~"},
          {R"~({{ printf "%T %T %T %T %T %T %T" (len "a") (max 1 2) (min 1 2) (maxf 1 2) (floor 1) (round 1.5 0) (div 4 2) }})~"},
          {R"~({{ randInt 5 5 }})~", true},
          {R"~({{ randInt 6 5 }})~", true},
          {R"~({{ randInt -9223372036854775808 9223372036854775807 }})~", true},
          // printf verbs.
          {R"~({{ .big }} {{ .neg }} {{ .t }} {{ .m }} {{ printf "%v %T %d" .a .a .a }})~"},
          {R"~({{ printf "%v|%+v|%#v" (dict "a" 1) (dict "a" 1) (dict "a" 1) }} {{ printf "%#v|%#v|%#v|%#v|%#v" 1 "s" 1.5 (list 1 "a") nil }})~"},
          {R"~({{ printf "%[2]d %[1]d" 1 2 }} {{ printf "%#x %#o %x % x %X" 255 8 "hi" "hi" 255 }} {{ printf "%U %c %q" 0x1F600 65 65 }})~"},
          {R"~({{ printf "%5.2f|%-5d|%05d|%+d|%e|%g|%G|%E" 3.14159 42 42 42 1234.5678 0.000012345 1e21 1.5 }})~"},
          {R"~({{ printf "%s %d" "a" }} {{ printf "%d" "a" 1 }} {{ printf "%!" }} {{ printf "%z" 1 }})~"},
          {R"~({{ printf "%v %s" (list 1 "a") (list 1 "a") }} {{ printf "%d" (list 1 2) }} {{ printf "%q" (list "a" "b") }})~"},
          {R"~({{ printf "%t %v" true false }} {{ printf "%08.3f" -3.5 }} {{ printf "%x" 3.5 }} {{ printf "%b" 5 }} {{ printf "%o" -8 }})~"},
          {R"~({{ printf "%6s|%-6s|%.2s|%q" "ab" "ab" "abc" "a\"b\n" }} {{ printf "%*d" 5 42 }} {{ printf "%-*d|" 5 42 }})~"},
          {R"~({{ printf "%g|%g|%g|%v|%G" 1234567.0 1e20 1e21 1e21 123456789.0 }} {{ printf "%#v|%#v|%#v|%#v" 1.0 1e6 1e21 0.000001 }})~"},
          {R"~({{ printf "%e|%.2e|%E|%f|%.0f|%#.0f|%F" 0.0 1234.5 1e-10 1e21 2.5 2.5 1.0 }})~"},
          {R"~({{ printf "%+.3g|% g|%#g|%#.3g|%.3g|%.10g" 3.14159 2.0 2.0 1.0 1234.0 123456789012.0 }})~"},
          {R"~({{ printf "%08.2f|%-8.2f|%+08.2f|% 8.2f|%8.2e" -1.5 1.5 1.5 1.5 1.5 }})~"},
          {R"~({{ printf "%b|%x|%X|%.2x" 1.0 1.0 255.5 1.0 }})~"},
          {R"~({{ printf "%v %v %v %v %5.1f|%-6v|%06v" (float64 "inf") (float64 "-inf") (float64 "nan") (mulf 1e308 10) (float64 "inf") (float64 "nan") (float64 "-inf") }})~"},
          {R"~({{ printf "%05v|%5.1v|%x|%X|% X|%#x|%# x" 3.5 3.14159 "héllo" "hi" "hi" "hi" "hi" }})~"},
          {R"~({{ printf "%05s|%.1s|%-5q|%+q|%#q|%#q" "ab" "héllo" "a" "é\x01" "a`b" "ab" }})~"},
          {R"~({{ printf "%x|%X|%#o|%O|%#b|%o|%c|%q|%U|%#U" -255 255 8 8 5 8 0x1F600 0x1F600 65 0x1F600 }})~"},
          {R"~({{ printf "%.3d|%.0d|%5.3d|%-05d|%+05d|% d|%x" 7 0 7 3 3 3 (list 10 11) }})~"},
          {R"~({{ printf "%d %d" (int64 5) (index "a" 0) }} {{ printf "%x %v %c" (index "a" 0) (index "a" 0) (index "a" 0) }})~"},
          {R"~({{ printf "%[1]d %[1]x %d" 10 20 }} {{ printf "%[3]d" 1 2 }} {{ printf "%[0]d" 1 }} {{ printf "%[x]d" 1 }} {{ printf "%[1]*d" 5 }})~"},
          {R"~({{ printf "%*d|%-*d|%.*f" -4 1 3 2 2 3.14159 }} {{ printf "%*d" "a" 1 }} {{ printf "%.*d" -1 5 }})~"},
          {R"~({{ printf "%!%d%" 1 }} {{ printf "%é" 1 }} {{ printf "%s" }} {{ printf "%t|%t|%5t|%v" true 1 false nil }})~"},
          {R"~({{ printf "%v|%s|%d" .missing .missing .missing }} {{ printf "%s|%v|%d" (list nil 1) (list nil) (dict "a" nil) }})~"},
          {R"~({{ printf "%#v|%#v|%#v|%#v %#v %#v" (list nil) (splitList "," "a,b") (until 2) (split "," "a,b") true (int64 3) }})~"},
          {R"~({{ printf "%6.2v|%.2v|%10v|%-10v|" 3.14159 "abc" (list 1 2) "x" }} {{ printf "%q|%x" (list "a" 1) (list "ab" 10) }})~"},
          {R"~({{ printf "%v|%d|%s|%v" (duration "90") (list) (dict) (toDate "2006-01-02" "2020-03-04") }} {{ printf "%s|%q|%d" (semver "1.2.3") (semver "1.2") (toDate "2006-01-02" "2020-03-04").Month }})~"},
          {R"~({{ printf "%d|%x|%5.2f" .f1 .f1 .f1 }})~", false, "n"},
          // A bad verb's value printed under the verb's width, precision and flags.
          {R"~({{ printf "%#x|%#.0x|%#X|%05.0x|%b|%b|%b" 2.5 1.0 0.1 3.0 0.0 -0.0 5e-324 }} {{ printf "%+q|%+q|%5.5U|%#5.0x|%+05.0d|%-12v|%12d" 255 0x1F600 0 0 0 (list nil) (list nil) }})~"},
          {R"~({{ printf "%#08.5o|%-5.2é|%#5s" 3.0 (list "ab" 1) 2.5 }} {{ printf "%.2d|%.2f|%5d|%-6t|%08.3f|%+t|%.0f" "abc" 3 "ab" 1 "s" 1 0 }} {{ printf "%5.1d|%05.1f" (list "abc" 1.5) (dict "a" "xyz") }} {{ printf "%5é|%.1é|%6x" "abc" "abc" true }} {{ printf "%5d" nil }})~"},
      });
}

// Encodings, JSON, semantic versions, dates, URLs and the deterministic cryptography.
TEST(HelmPeer, EncodingsVersionsDatesAndCrypto) {
  CompareWithHelm({
      {R"~({{ b64enc "hello" }} {{ b64dec "aGVsbG8=" }} {{ b32enc "hi" }} {{ b32dec "NBUQ====" }} {{ b64enc "" }} {{ b32enc "" }} {{ b32enc "hello" }} {{ b64enc .u }})~"},
      {R"~({{ b64dec "aGVsbG8" }}|{{ b64dec "a" }}|{{ b64dec "a!bc" }}|{{ b64dec "aGVs\nbG8=" }}|{{ b64dec "aGVsbG8=x" }}|{{ b64dec "" }}|{{ b64dec "====" }}|{{ b64dec "aGVsbA==" }}|{{ b64dec "aGVsbB==" }}|{{ b64dec "a===" }}|{{ b64dec "ab=c" }})~"},
      {R"~({{ b32dec "NBUQ" }}|{{ b32dec "nbuq====" }}|{{ b32dec "NB1Q====" }}|{{ b32dec "N===" }}|{{ b32dec "NBSWY3DP" }})~"},
      {R"~({{ toJson .m }} {{ toJson "<&>" }} {{ toRawJson "<&>" }} {{ toJson . }})~"},
      {R"~({{ toJson . }})~", false, "n"},
      {R"~({{ toPrettyJson .m }}|{{ toPrettyJson (list) }}|{{ toPrettyJson (dict) }}|{{ toPrettyJson (list (dict "a" (list)) 1) }})~"},
      {R"~({{ toJson (list 1 1.5 1e20 1e21 1e-7 0.000001 "<&>" nil true (dict "z" 1 "a" 2)) }} {{ toRawJson (list "<&>" 1e-7) }})~"},
      {R"~({{ toJson (dict "a" (list 1 2) "b" "é\u2028\x01\t\"\\" "c" nil) }}|{{ toJson "\xff" }}|{{ toJson 1.0 }}|{{ toJson (int64 5) }}|{{ toJson (semver "1.2") }}|{{ toJson (until 2) }}|{{ toJson (split "," "a") }}|{{ toJson nil }}|{{ toJson (duration "5") }}|{{ toJson (toDate "2006-01-02" "2020-03-04") }})~"},
      {R"~({{ toJson (divf 0 1) }}|{{ toRawJson (dict "a" "<>&") }}|{{ toJson -0.0 }}|{{ toJson 123456789012345678 }}|{{ toJson 1.5e300 }}|{{ toJson (float64 "NaN") }}|{{ toJson (float64 "inf") }}|{{ mustToJson 1 }} {{ mustToPrettyJson (list 1) }} {{ mustToRawJson "<" }})~"},
      {R"~({{ mustToJson (float64 "inf") }})~", true},
      {R"~({{ fromJson "{\"a\":[1,2.5,null,true,{\"b\":\"c\"}]}" }}|{{ fromJson "{\"a\":1,\"a\":2}" }}|{{ (fromJson "{\"n\":12345678901234567890}").n }}|{{ typeOf (fromJson "{}") }})~"},
      {R"~({{ (fromJson "{\"k\": [1]}").k }} {{ mustFromJson "[1]" }} {{ mustFromJson "\"s\"" }} {{ typeOf (mustFromJson "1") }} {{ mustFromJson "null" }} {{ typeOf (mustFromJson "null") }})~"},
      {R"~({{ mustFromJson "" }})~", true},
      {R"~({{ mustFromJson "x" }})~", true},
      {R"~({{ mustFromJson "{\"a\":" }})~", true},
      {R"~({{ mustFromJson "{} x" }})~", true},
      {R"~({{ mustFromJson "[1,]" }})~", true},
      {R"~({{ mustFromJson "{\"a\" 1}" }})~", true},
      {R"~({{ mustFromJson "tru" }})~", true},
      // Semantic versions.
      {R"~({{ semverCompare "<=1.2" "1.2.9" }} {{ semverCompare ">1.2" "1.2.5" }} {{ semverCompare "*" "1.0.0-alpha" }} {{ semverCompare "1.2 - 1.4" "1.3.0" }} {{ semverCompare "1.2 - 1.4" "1.4.9" }} {{ semverCompare "1.2 - 1.4" "1.5.0" }} {{ semverCompare ">=1.2.3-0" "1.2.3-alpha" }})~"},
      {R"~({{ semverCompare "^1.2" "1.9.9" }} {{ semverCompare "^0.2" "0.3.0" }} {{ semverCompare "~1.2" "1.2.9" }} {{ semverCompare "~1" "1.9.0" }} {{ semverCompare "1.x" "1.5.0" }} {{ semverCompare "!=1.2" "1.2.5" }} {{ semverCompare "<1.2" "1.1.9" }} {{ semverCompare "<1.2" "1.2.0-beta" }} {{ semverCompare ">1.2.0-alpha" "1.2.0-beta" }})~"},
      {R"~({{ semverCompare "=1.2" "1.2.7" }} {{ semverCompare "1.2.3" "v1.2.3" }} {{ semverCompare ">= 1.2, < 2" "1.5" }} {{ semverCompare "> 1.0 || < 0.5" "0.7" }} {{ semverCompare "~1.2.3-beta" "1.2.3-beta.2" }} {{ semverCompare "^0.0.3" "0.0.4" }} {{ semverCompare "^0" "0.9.0" }} {{ semverCompare "*" "1.0.0" }} {{ semverCompare "1.2.*" "1.2.0" }})~"},
      {R"~({{ semverCompare "<=1.2.x" "1.2.99" }} {{ semverCompare ">1.x" "2.0.0" }} {{ semverCompare ">1.x" "1.9.0" }} {{ semverCompare "<1.x" "0.9.0" }} {{ semverCompare "~>1.2" "1.2.5" }} {{ semverCompare "=>1.2" "1.3" }} {{ semverCompare "1.2.3 - 2" "2.9.9" }} {{ semverCompare "^1.2.x" "1.3.0" }} {{ semverCompare "~0" "0.9" }} {{ semverCompare "x" "3.0.0" }})~"},
      {R"~({{ semverCompare ">1.1.0-alpha" "1.2.0-beta" }} {{ semverCompare "<1.3.0-0" "1.2.5-rc" }} {{ semverCompare "1.2.3-beta - 1.3" "1.2.9-rc" }} {{ semverCompare "1.2-1.4" "1.3.0" }} {{ semverCompare " 1.2  -  1.4 " "1.3.0" }} {{ semverCompare "1.2 - 1.4 || 2.x" "2.5.0" }} {{ semverCompare ">0" "0.0.1" }} {{ semverCompare ">=0.0.0" "0.0.0-1" }} {{ semverCompare "<=1" "1.9.9" }} {{ semverCompare "!=1" "1.9.9" }})~"},
      {R"~({{ semverCompare "" "1.0.0" }})~", true},
      {R"~({{ semverCompare "foo" "1.0.0" }})~", true},
      {R"~({{ semverCompare ">1" "x" }})~", true},
      {R"~({{ semverCompare ">=1.2 - 1.4" "1.3.0" }})~", true},
      {R"~({{ $v := semver "1.2.3-rc.1+meta" }}{{ $v.Major }} {{ $v.Minor }} {{ $v.Patch }} {{ $v.Prerelease }} {{ $v.Metadata }} {{ $v.Original }} {{ $v.String }} {{ $v }} {{ printf "%T" $v.Major }})~"},
      {R"~({{ (semver "1.2.3").Compare (semver "1.3.0") }} {{ (semver "1.2.3").LessThan (semver "1.3.0") }} {{ (semver "1.2.3").GreaterThan (semver "1.3.0") }} {{ (semver "1.2.3").Equal (semver "v1.2.3") }} {{ (semver "1.2.3").IncMajor }} {{ (semver "1.2.3-rc").IncPatch }} {{ (semver "1.2.3").IncMinor }})~"},
      {R"~({{ semver "1.2" }} {{ printf "%v" (semver "v1.2") }} {{ semver "01.2.3" }} {{ semver "1.2.3-beta" | toString }} {{ (semver "1.2.3").Prerelease | printf "%q" }})~"},
      {R"~({{ semver "x" }})~", true},
      {R"~({{ semver "1.2.3.4" }})~", true},
      {R"~({{ semver "1.2.3-01" }})~", true},
      // Dates.
      {R"~({{ toDate "2006-01-02" "2020-03-04" }} {{ toDate "2006-01-02T15:04:05Z07:00" "2020-03-04T05:06:07+02:00" }} {{ toDate "2006-01-02 MST" "2020-03-04 CET" }})~"},
      {R"~({{ unixEpoch (toDate "2006-01-02" "9999-12-31") }} {{ toDate "2006-01-02" "9999-12-31" }} {{ toDate "2006-01-02" "0001-01-01" }} {{ toDate "2006-01-02" "0000-01-01" }} {{ printf "%T" (unixEpoch now) }})~"},
      {R"~({{ date "2006-01-02 15:04:05 MST" 0 }} {{ date "2006" (int64 1700000000) }} {{ date "2006-01-02" (toDate "2006-01-02" "2020-03-04") }} {{ htmlDate 0 }} {{ htmlDate (int64 86400) }})~"},
      {R"~({{ toDate "2006-01-02 15:04:05 -0700" "2020-03-04 05:06:07 +0000" }} {{ toDate "2006-01-02 15:04:05 Z07:00" "2020-03-04 05:06:07 Z" }} {{ toDate "2006-01-02 15:04:05 MST" "2020-03-04 05:06:07 UTC" }} {{ toDate "2006-01-02 15:04:05 MST" "2020-03-04 05:06:07 GMT" }})~"},
      {R"~({{ toDate "2006-01-02" "2020-02-30" }}|{{ toDate "2006-01-02" "2020-13-01" }}|{{ toDate "2006-01-02" "20-01-01" }}|{{ toDate "2006-01-02" "2020-01-01x" }}|{{ toDate "15:04" "25:00" }}|{{ toDate "2006-01-02T15:04:05.000Z" "2020-01-01T01:02:03.5Z" }})~"},
      {R"~({{ toDate "2006-01-02T15:04:05Z" "2020-01-01T01:02:03.123456789Z" }} {{ toDate "Jan _2 2006" "Feb  3 2020" }} {{ toDate "3:04PM" "1:15AM" }} {{ toDate "2006-002" "2020-060" }} {{ toDate "January 2, 2006 3:04:05.000 PM" "March 7, 2025 11:15:00.250 PM" }} {{ toDate "02 Jan 06 15:04 -0700" "18 Dec 26 09:03 -0500" }})~"},
      {R"~({{ mustToDate "2006-01-02" "x" }})~", true},
      {R"~({{ mustToDate "2006-01-02" "2026-02-30" }})~", true},
      {R"~({{ mustToDate "2006-01-02" "2026-13-01" }})~", true},
      {R"~({{ mustToDate "2006-01-02" "2026-01-02 extra" }})~", true},
      {R"~({{ dateModify "1h" (toDate "2006-01-02" "2020-03-04") }} {{ dateModify "-90m" (toDate "2006-01-02" "2020-03-04") }} {{ dateModify "bad" (toDate "2006-01-02" "2020-03-04") }} {{ dateModify "1.5h3m" (toDate "2006-01-02" "2020-03-04") }} {{ date_modify "24h" (toDate "2006-01-02" "2020-02-28") }})~"},
      {R"~({{ dateModify "100000h" (toDate "2006-01-02" "2020-03-04") }} {{ dateModify "3000000h" (toDate "2006-01-02" "2020-03-04") }} {{ dateModify "2562047h47m16.854775807s" (toDate "2006" "2000") }} {{ dateModify ".5s" (toDate "2006" "2000") }} {{ dateModify "1µs" (toDate "2006" "2000") }})~"},
      {R"~({{ mustDateModify "bad" (toDate "2006-01-02" "2020-03-04") }})~", true},
      {R"~({{ must_date_modify "5x" (toDate "2006-01-02" "2020-03-04") }})~", true},
      {R"~({{ mustDateModify "1é" (toDate "2006-01-02" "2020-03-04") }})~", true},
      {R"~({{ durationRound "2h10m" }} {{ durationRound "49h" }} {{ durationRound 3 }} {{ durationRound (int64 3600000000000) }} {{ durationRound "8760h1s" }} {{ durationRound "750h" }} {{ durationRound "-3h" }} {{ durationRound "1s" }} {{ durationRound "61s" }} {{ durationRound 1.5 }} {{ durationRound "x" }})~"},
      {R"~({{ duration 90 }} {{ duration "90" }} {{ duration (int64 90) }} {{ duration 3725.5 }} {{ duration "1h" }} {{ duration -1 }} {{ duration "3725" }} {{ duration "-61" }} {{ duration "9999999999999" }})~"},
      {R"~({{ dateInZone "2006-01-02 15:04 MST" (toDate "2006-01-02" "2020-03-04") "Europe/Paris" }} {{ htmlDateInZone (toDate "2006-01-02" "2020-03-04") "Asia/Tokyo" }} {{ dateInZone "15:04 MST" 0 "America/New_York" }} {{ date_in_zone "15:04 MST" 0 "Europe/Berlin" }})~"},
      {R"~({{ dateInZone "15:04" 0 "Mars/Base" }} {{ dateInZone "15:04" 0 "" }} {{ dateInZone "15:04 MST" 0 "Local" }} {{ dateInZone "15:04 MST" 0 "UTC" }} {{ dateInZone "MST -0700 -07:00 Z07:00 Z" (toDate "2006" "2020") "Asia/Kolkata" }} {{ dateInZone "-07:00:00 Z070000" (toDate "2006" "2020") "America/St_Johns" }})~"},
      {R"~({{ date "Monday Mon January Jan 1 01 2 02 _2 __2 002 15 3 03 4 04 5 05 2006 06 PM pm MST -0700 -07:00 -07 Z0700 Z07:00 .000 .999 ,000 .0 -070000 -07:00:00 Z07" (toDate "2006-01-02 15:04:05.000" "2020-03-04 15:06:07.120") }})~"},
      {R"~({{ date "Monday Mon January Jan 1 01 2 02 _2 __2 002 15 3 03 4 04 5 05 2006 06 PM pm" (toDate "x" "y") }} {{ date "Janet Mondays" (toDate "2006" "2020") }})~"},
      {R"~({{ $t := toDate "2006-01-02 15:04:05" "2020-03-04 05:06:07" }}{{ $t.Year }} {{ $t.Month }} {{ $t.Day }} {{ $t.Hour }} {{ $t.Minute }} {{ $t.Second }} {{ $t.Weekday }} {{ $t.YearDay }} {{ $t.Unix }} {{ $t.UnixNano }} {{ $t.Format "Jan 2" }} {{ $t.UTC }} {{ $t.IsZero }} {{ $t.Nanosecond }} {{ printf "%d" $t.Month }})~"},
      {R"~({{ $t := toDate "2006-01-02" "2020-03-04" }}{{ $t.Add 3600000000000 }} {{ $t.AddDate 1 2 3 }} {{ ($t.AddDate 0 0 1).Sub $t }} {{ $t.Equal $t }} {{ $t.Location }} {{ $t.UnixMilli }} {{ $t.Truncate 86400000000000 }} {{ ($t.Add 5400000000000).Round 3600000000000 }} {{ $t.AddDate 0 12 -4 }} {{ (toDate "x" "y").IsZero }})~"},
      {R"~({{ (toDate "2006-01-02" "2020-03-04").Zone }})~", true},
      {R"~({{ (now).Location }} {{ ago (toDate "2006" "1970") | len | lt 5 }} {{ ago 0 | len | lt 5 }} {{ ago "x" }} {{ now | date "MST" }})~"},
      {R"~({{ unixEpoch "s" }})~", true},
      {R"~({{ dateModify "1h" "s" }})~", true},
      // URLs.
      {R"~({{ $u := urlParse "https://u:p@h.example:8443/a%20b/c?x=1&y=%20#fr%20ag" }}{{ $u }})~"},
      {R"~({{ urlParse "mailto:a@b.c" }}|{{ urlParse "/rel/path?q" }}|{{ urlParse "//host/p" }}|{{ urlParse "" }}|{{ urlParse "http://[::1]:80/x" }})~"},
      {R"~({{ urlParse "http://a b" }})~", true},
      {R"~({{ urlParse "http://h:port/" }})~", true},
      {R"~({{ urlParse "http://[::1" }})~", true},
      {R"~({{ urlParse "http://[::1]x/" }})~", true},
      {R"~({{ urlParse "http://a%zz/" }})~", true},
      {R"~({{ urlParse "http://a%41/" }})~", true},
      {R"~({{ urlParse "http://h/#f%2" }})~", true},
      {R"~({{ urlParse "ht tp://x" }})~", true},
      {R"~({{ urlParse "http://a b@h/" }})~", true},
      {R"~({{ urlParse "http://a{b/" }})~", true},
      {R"~({{ urlParse "http://[fe80::1%25en%300]:8/" }}|{{ urlParse "http://u:p:q@h/" }}|{{ urlParse "http://u!$&'()*+,;=~@h/" }}|{{ urlParse "http://a%c3%a9%25/" }}|{{ urlParse "http://a<b'/" }}|{{ urlParse "///x" }}|{{ urlParse "http:///x" }}|{{ urlParse "http://h:1:2/" }})~"},
      {R"~({{ urlJoin (dict "host" "a b!<>/" "userinfo" "u@x:p:q") }}|{{ urlJoin (dict "host" "h" "userinfo" "a/b") }}|{{ urlJoin (dict "host" "h" "userinfo" "") }}|{{ urlJoin (dict "host" "h" "userinfo" "u%41") }})~"},
      {R"~({{ urlJoin (dict "host" "h" "userinfo" "a b") }})~", true},
      {R"~({{ urlJoin (dict "path" 1 "host" (list)) }})~", true},
      {R"~({{ urlJoin (dict "scheme" "https" "host" "h" "path" "/a b" "query" "q=1 2" "fragment" "f g") }}|{{ urlJoin (dict "scheme" "mailto" "opaque" "a@b.c") }}|{{ urlJoin (dict "host" "h" "userinfo" "u:p") }}|{{ urlJoin (dict "path" "rel") }}|{{ urlJoin (dict "scheme" "http" "host" "h" "userinfo" "u") }}|{{ urlJoin (urlParse "https://me@h.example:8443/x?q=1#f") }})~"},
      // Cryptography that answers the same every time.
      {R"~({{ range $t := list "long" "maximum" "medium" "short" "basic" "pin" }}{{ derivePassword 1 $t "password" "user" "example.com" }}|{{ end }})~"},
      {R"~({{ derivePassword 0 "long" "pw" "" "" }}|{{ derivePassword 4294967295 "long" "pw" "héllo" "sïte" }}|{{ derivePassword 4294967296 "long" "p" "u" "s" }}|{{ derivePassword 1 "strong" "p" "u" "s" }}|{{ derivePassword 7 "medium" .name .s .u }})~"},
      {R"~({{ derivePassword -1 "long" "p" "u" "s" }})~", true},
      {R"~({{ decryptAES "secretkey" "6GEqopV1d/7NgZufQY1aaZ3xRGHKgp4Zqye+UxILzS4=" }}|{{ decryptAES "0123456789abcdef0123456789abcdefXYZ" "Y50E5lPGIQXwbPE8KtKMKLCDE1WFODdX6U1LQvKBb+TOrH/Y45QuZCqJlVcmFGEH" }}|{{ decryptAES "secretkey" (encryptAES "secretkey" "round trip é") }}|{{ encryptAES "k" "" }}|{{ decryptAES "k" "" }})~"},
      {R"~({{ decryptAES "wrong" "6GEqopV1d/7NgZufQY1aaZ3xRGHKgp4Zqye+UxILzS4=" | len }})~", true},
      {R"~({{ decryptAES "k" "YWJjZGVmZ2hpamtsbW5vcA==" }})~", true},
      {R"~({{ decryptAES "k" "YWJjZGVmZ2hpamtsbW5vcGFiYw==" }})~", true},
      {R"~({{ decryptAES "k" "YWJj" }})~", true},
      {R"~({{ decryptAES "k" "!!!" }})~", true},
      {R"~({{ bcrypt "pw" | trunc 7 }}|{{ htpasswd "user" "pw" | trunc 12 }}|{{ htpasswd "us:er" "pw" }}|{{ genPrivateKey "x" }})~"},
      {R"~({{ genPrivateKey "ecdsa" | trunc 30 }}|{{ genPrivateKey "ed25519" | trunc 28 }})~"},
      {R"~({{ $ca := genCA "my-ca" 365 }}{{ $ca.Cert | trunc 27 }}|{{ $ca.Key | trunc 31 }}|{{ typeOf $ca.Cert }}|{{ $ca | kindOf }}|{{ genCA "x" 0 | kindOf }}|{{ genCA "x" -1 | kindOf }})~"},
      {R"~({{ $c := genSelfSignedCert "host" (list "10.0.0.1") (list "a.example") 30 }}{{ $c.Cert | trunc 27 }}|{{ (genSelfSignedCert "host" nil nil 30).Key | trunc 31 }})~"},
      {R"~({{ genSelfSignedCert "host" (list "bad ip") nil 30 }})~", true},
      {R"~({{ genSelfSignedCertWithKey "host" nil nil 30 "nokey" }})~", true},
      {R"~({{ genCAWithKey "ca" 30 "nokey" }})~", true},
      {R"~({{ buildCustomCert "bm8=" "bm8=" }})~", true},
  });
}

// Answers kept apart from helm's on purpose, each with its reason. helm must still answer
// otherwise (or the entry has become pointless).
TEST(HelmPeer, KeptDifferences) {
  const std::vector<Kept> kept = {
      {{R"~({{ unixEpoch .when }} {{ dateModify "1h" .when | date "15:04" }})~", true},
       {true, "1704164645 04:04"},
       "times reach templates as RFC 3339 texts (JSON parameters, the time.Now of notification "
       "templates), so a time parameter reads such a text; helm refuses it (wrong type for "
       "value; expected time.Time; got string)"},
      {{R"~({{ fromJson "" }}|{{ fromJson "[1]" }}|{{ fromJson "\"s\"" }}|{{ fromJson "{\"a\":1e400}" }}|{{ fromJson "null" }}|{{ fromJson "x" }}|{{ typeOf (fromJson "[true]") }}|{{ typeOf (fromJson "x") }})~"},
       {true, "<no value>|[1]|s|map[a:<nil>]|<no value>|<no value>|[]interface {}|<nil>"},
       "fromJson is the general library's: any JSON value, nothing for a text that is not JSON; "
       "helm puts its own in its place, which answers a map and holds the decoder's error under "
       "\"Error\""},
      {{R"~({{ $ca := genCA "x" 1 }}{{ typeOf $ca }}|{{ printf "%T" $ca }}|{{ printf "%#v" $ca | trunc 24 }}|{{ typeIs "tmpl.certificate" $ca }})~"},
       {true, "tmpl.certificate|tmpl.certificate|tmpl.certificate{Cert:\"-|true"},
       "the certificate record is the engine's own type and carries a name of its own; helm "
       "names the library's internal type"},
      {{R"~({{ genSignedCert "x" nil nil 1 "notacert" }})~", true},
       {false,
        "1:31: executing \"d003\" at <\"notacert\">: can't handle \"notacert\" for arg of type "
        "tmpl.certificate"},
       "the same name in the argument error"},
      {{R"~({{ 1+2i }})~"},
       {false, "parse 1: \"1+2i\""},
       "complex-number literals are refused (README); helm prints (1+2i)"},
  };
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  std::vector<Case> cases;
  for (const auto& k : kept) cases.push_back(k.c);
  auto helm = HelmAnswers(cases);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i].c.text + " (" + kept[i].why + ")");
    Answer ours = Engine(kept[i].c, i);
    EXPECT_EQ(ours, kept[i].ours);
    EXPECT_NE(ours, helm[i]);
  }
}

// The machine's zone under the TZ settings that name it otherwise than /etc/localtime does: TZ
// empty or "UTC" (the zone is UTC, abbreviated "UTC"), a zone name, an unknown name. The
// engine reads TZ once per process, so each setting runs these rows in a child process of
// this test program, and helm under the same TZ.
constexpr char kZoneChildEnv[] = "VUVEDU_HELMPEER_ZONE_CHILD";

TEST(HelmPeer, LocalZoneUnderTZ) {
  if (std::getenv(kZoneChildEnv) != nullptr) {
    CompareWithHelm({
        {R"~({{ date "MST -0700" 0 }}|{{ htmlDate 0 }}|{{ dateInZone "MST" 0 "Local" }}|{{ now | date "MST" }}|{{ (now).Location }})~"},
        {R"~({{ toDate "2006-01-02" "2020-03-04" }}|{{ (toDate "2006" "2020").Location }}|{{ ((toDate "2006" "2020").Add 5).Location }}|{{ (toDate "2006" "2020").UTC.Location }}|{{ unixEpoch (toDate "2006-01-02" "2020-03-04") }})~"},
        {R"~({{ toDate "2006-01-02 MST" "2020-03-04 UTC" }}|{{ toDate "2006-01-02 -0700" "2020-03-04 +0000" }}|{{ (toDate "2006-01-02 -0700" "2020-03-04 +0000").Location }}|{{ dateModify "1h" (toDate "2006-01-02" "2020-03-04") }})~"},
    });
    return;
  }
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* tz : {"UTC", "", ":UTC", "Europe/Berlin", "Nowhere/Zone"}) {
    SCOPED_TRACE(std::string("TZ=") + tz);
    exec::Cmd cmd{
        .program = "sh",
        .args = {"-c",
                 "'" + self + "' --gtest_filter=HelmPeer.LocalZoneUnderTZ 2>&1; echo exit=$?"}};
    cmd.env = exec::Environ();
    cmd.env->push_back(std::string("TZ=") + tz);
    cmd.env->push_back(std::string(kZoneChildEnv) + "=1");
    auto out = exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(240)});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->ends_with("exit=0")) << *out;
  }
}

// encryptAES and decryptAES as the library defines them: what one side encrypts, the other
// decrypts.
TEST(HelmPeer, AESBothWays) {
  if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;
  const std::vector<std::string> texts = {"plain", "sixteen bytes!!!",
                                          "ünïcode, and longer than a block"};
  std::vector<Case> decrypt_ours, encrypt_helm;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Template t("enc");
    t.Funcs(GenericFunctions());
    ASSERT_TRUE(t.Parse("{{ encryptAES \"a key\" .t }}").has_value());
    auto cipher = t.Execute(json{{"t", texts[i]}});
    ASSERT_TRUE(cipher.has_value()) << cipher.error().message();
    decrypt_ours.push_back({"{{ decryptAES \"a key\" \"" + *cipher + "\" }}"});
    encrypt_helm.push_back({"{{ encryptAES \"a key\" " + json(texts[i]).dump() + " }}"});
  }
  auto helm_plain = HelmAnswers(decrypt_ours);
  auto helm_cipher = HelmAnswers(encrypt_helm);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(helm_plain[i], (Answer{true, texts[i]}));
    ASSERT_TRUE(helm_cipher[i].ok);
    Template t("dec");
    t.Funcs(GenericFunctions());
    ASSERT_TRUE(t.Parse("{{ decryptAES \"a key\" .c }}").has_value());
    EXPECT_EQ(t.Execute(json{{"c", helm_cipher[i].text}}).value_or("<failed>"), texts[i]);
  }
}

// nospace leaves a text with nothing to remove as it is; merge takes a nil target for an empty map.
TEST(HelmPeer, NoSpaceAndNilMergeTargets) {
  // clang-format off
  CompareWithHelm({
      {R"~({{ nospace "Ünï" }}|{{ nospace "a é b" }}|{{ nospace "x\u0085y" }}|{{ nospace "" }}|{{ nospace .u }}|{{ nospace .name }})~"},
      {R"~({{ merge nil (dict "a" 1) }}|{{ typeOf (merge nil (dict "a" 1)) }}|{{ mergeOverwrite nil (dict "a" 1) (dict "a" 2) }}|{{ mustMerge nil (dict "b" "") }}|{{ merge nil nil }}|{{ merge nil .m }}|{{ .m }})~"},
      {R"~({{ $m := dict "x" (dict "y" 1) }}{{ $n := merge nil $m }}{{ $_ := set $n.x "y" 2 }}{{ $m }})~"},
  });
  // clang-format on
}

// The missing-key options helm does not use, against kubectl's go-template output, which runs
// the same language with "missingkey=default" and, refusing missing keys, "missingkey=error".
// The data is the config map kubectl makes.
TEST(MissingKeyPeer, DefaultAndErrorAgainstKubectl) {
  testenv::TempDir dir;
  auto kubectl = [&](const std::string& text, bool strict) -> Answer {
    exec::Cmd cmd{
        .program = "kubectl",
        .args = {"create", "configmap", "x", "--from-literal=a=1", "--dry-run=client", "-o",
                 "go-template=" + text,
                 std::string("--allow-missing-template-keys=") + (strict ? "false" : "true")}};
    cmd.env = exec::Environ();
    cmd.env->push_back("KUBECONFIG=" + dir.Path("none"));
    auto out =
        exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(60), .include_stderr = true});
    if (out) return {true, *out};
    static const std::regex kError(R"(template: output:(\d+:\d+: executing (?:.|\n)*?)\n*$)");
    std::smatch m;
    std::string msg = out.error().message();
    if (auto at = msg.rfind("error: error executing template"); at != std::string::npos)
      msg = msg.substr(at);
    if (std::regex_search(msg, m, kError)) return {false, m[1]};
    return {false, "unrecognized: " + msg};
  };
  if (exec::RunCommandExt(exec::Cmd{.program = "kubectl", .args = {"version", "--client"}}, {})
          .has_value() == false)
    GTEST_SKIP() << "kubectl is not installed";
  const json data = json::parse(
      R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"x","creationTimestamp":null},"data":{"a":"1"}})");
  struct MissingCase {
    std::string text;
    bool fails_default = false, fails_error = false;
  };
  const std::vector<MissingCase> cases = {
      {R"~({{ .data.a }}|{{ .data.missing }}|{{ .missing.x }}|{{ .metadata.creationTimestamp }}|{{ printf "%T" .metadata.creationTimestamp }})~",
       false, true},
      {R"~({{ index .data "zz" }}|{{ printf "%T" .missing }}|{{ eq .missing nil }}|{{ if .missing }}y{{ else }}n{{ end }}|{{ range .missing }}x{{ else }}e{{ end }}|{{ with .missing }}x{{ else }}e{{ end }}|{{ .missing | printf "%v" }}|{{ print .missing .data.zz }}|{{ and .missing 1 }})~",
       false, true},
      {R"~({{ $x := .missing }}{{ $x }}{{ $x.y }})~", false, true},
      {R"~({{ .missing.x.y }})~", false, true},
      {R"~({{ index .data "zz" }} {{ .metadata.creationTimestamp }} {{ .metadata.name }})~"},
      {R"~({{ .metadata.creationTimestamp.x }})~", true, true},
      {R"~({{ len .missing }})~", true, true},
      {R"~({{ .missing | len }})~", true, true},
      {R"~({{ index .missing "x" }})~", true, true},
      {R"~({{ .data.a.x }})~", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool strict : {false, true}) {
      Answer want = kubectl(c.text, strict);
      EXPECT_EQ(want.ok, !(strict ? c.fails_error : c.fails_default));
      for (const char* option :
           strict ? std::vector<const char*>{"missingkey=error"}
                  : std::vector<const char*>{"missingkey=default", "missingkey=invalid"}) {
        SCOPED_TRACE(option);
        Template t("output");
        t.Funcs(GenericFunctions());
        ASSERT_TRUE(t.Option(option).has_value());
        ASSERT_TRUE(t.Parse(c.text).has_value());
        auto got = t.Execute(data);
        Answer ours = got ? Answer{true, *got}
                          : Answer{false, got.error().message().substr(
                                              std::string_view("template: output:").size())};
        EXPECT_EQ(ours, want);
      }
    }
  }
}

}  // namespace
}  // namespace vuvedu::tmpl
