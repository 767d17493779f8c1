// Code the HTML builder must refuse at compile time. Compiled twice by
// check_refused.cmake: as it stands (the legal forms, which must compile
// without a warning), and with REFUSED defined, when every case_ function
// must fail with the diagnostic its "refused:" comment names.
#include <string>

#include "internal/webui/html/html.h"

void legal(html::Builder& b, const std::string& v) {
  b("<div class=\"row\"");
  b.attr("title", v);
  b.attr("data-id", v);
  b.url("href", html::Url("/ui/devices/").seg(v).path("/edit").q("next", v));
  b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key("id").String(v); }); });
  b(" hx-trigger=\"every 10s\" onclick=\"return false\"><textarea>");
  b.text(v);
  b("</textarea></div>");
  b.script_json("data", v);
}

#ifdef REFUSED
// clang-format off
void case_ON_HANDLER(html::Builder& b, const std::string& v) { b.attr("onclick", v); }  // refused: attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger
void case_STYLE(html::Builder& b, const std::string& v) { b.attr("style", v); }  // refused: attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger
void case_HX_ON(html::Builder& b, const std::string& v) { b.attr("hx-on:click", v); }  // refused: attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger
void case_HX_TRIGGER(html::Builder& b, const std::string& v) { b.attr("hx-trigger", v); }  // refused: attribute_takes_no_data_on_handler_style_hx_on_or_hx_trigger
void case_NOT_ALLOWED(html::Builder& b, const std::string& v) { b.attr("srcdoc", v); }  // refused: attribute_is_not_on_the_allow_list
void case_DATA_HX(html::Builder& b, const std::string& v) { b.attr("data-hx-get", v); }  // refused: attribute_is_not_on_the_allow_list
void case_URL_AS_TEXT(html::Builder& b, const std::string& v) { b.attr("href", v); }  // refused: url_attribute_needs_the_url_sink
void case_JSON_AS_TEXT(html::Builder& b, const std::string& v) { b.attr("hx-vals", v); }  // refused: json_attribute_needs_the_json_attr_sink
void case_TEXT_AS_URL(html::Builder& b, const std::string&) { b.url("title", html::Url("/x")); }  // refused: not_a_url_attribute
void case_OPEN_ATTRIBUTE(html::Builder& b, const std::string&) { b("<a title=\""); }  // refused: markup_literal_leaves_an_attribute_tag_or_comment_open
void case_OPEN_URL(html::Builder& b, const std::string&) { b("<a href=\"/ui/devices/"); }  // refused: markup_literal_leaves_an_attribute_tag_or_comment_open
void case_OPEN_COMMENT(html::Builder& b, const std::string&) { b("<!-- left open"); }  // refused: markup_literal_leaves_an_attribute_tag_or_comment_open
void case_UNQUOTED(html::Builder& b, const std::string&) { b("<input type=checkbox>"); }  // refused: markup_literal_has_an_unquoted_attribute_value
void case_IFRAME(html::Builder& b, const std::string&) { b("<iframe></iframe>"); }  // refused: markup_literal_opens_an_unsupported_element
void case_URL_STARTS_WITH_VALUE(html::Builder&, const std::string& v) { html::Url u(v); }  // refused: no matching function|no matching constructor
void case_URL_PROTOCOL_RELATIVE(html::Builder&, const std::string&) { html::Url u("//evil.example/"); }  // refused: url_literal_must_start_with_slash_query_fragment_or_http_scheme
void case_URL_JAVASCRIPT(html::Builder&, const std::string&) { html::Url u("javascript:alert(1)"); }  // refused: url_literal_must_start_with_slash_query_fragment_or_http_scheme
void case_RUNTIME_MARKUP(html::Builder& b, const std::string& v) { b(v); }  // refused: no match for call
void case_RUNTIME_CHAR_ARRAY(html::Builder& b, const std::string&) { char buf[8] = "<b>"; b(buf); }  // refused: not usable in a constant expression|is not a constant expression
void case_RAW_FROM_STRING(html::Builder&, const std::string& v) { html::Raw r(v, false); }  // refused: is private
// clang-format on
#endif
