// The console's HTML builder on the devices table: 1,000 rows of the
// devices-row shape (row menu included) with hostile strings cycled through
// every field, on one thread and on several (the builder shares nothing),
// and gzip at the level answers use over that output.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/webui/html/html.h"
#include "internal/webui/webhttp/webhttp.h"

namespace {

struct DeviceRow {
  std::string ID, Name, Hostname, OS, Version, VIP, Owner, LastSeen, Endpoint, Note;
  bool Online = false, Suspended = false;
};

// Each hostile entry aims at a different context: a double-quoted or single-quoted attribute, a
// URL, a JSON value, a script element, text with markup characters, the U+2028 line separator and
// a backslash. The last two are ordinary names.
const std::vector<std::string> kHostile = {
    "\"><script>alert(1)</script>", "' onmouseover='alert(2)", "javascript:alert(3)", "\"}, \"x\": \"y",
    "</script><script>", "中文\"&<b>", "line\xE2\x80\xA8sep", "back\\slash", "laptop-7", "build-server",
};

std::vector<DeviceRow> rows(int n) {
  std::vector<DeviceRow> out;
  for (int i = 0; i < n; ++i) {
    // Shifts the cycle by field, so one row carries three different strings. Row 8 has "laptop-7"
    // as name, "build-server" as hostname and, wrapping round, the first hostile entry as note.
    auto h = [&](int k) { return kHostile[(i + k) % kHostile.size()]; };
    char id[32];
    // Writes 13 characters, well within the buffer. The trailing index alone keeps the ids
    // distinct.
    std::snprintf(id, sizeof id, "d%08x%04x", 0x5a17c0de + i * 7919, i);
    out.push_back(DeviceRow{id, h(0), h(1), i % 3 ? "linux" : "windows", "v1.4." + std::to_string(i % 20),
                            "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                            "user" + std::to_string(i % 37) + "@example.test", std::to_string(i % 59) + " 秒前",
                            "198.51.100." + std::to_string(i % 250) + ":41641", h(2), i % 4 != 0, i % 17 == 0});
  }
  return out;
}

// Literal markup goes in through b("..."), while row data goes through attr, url, json_attr or
// text according to where it lands. Keep to that split when adding fields, or data would enter the
// page as markup.
void menu_item(html::Builder& b, const DeviceRow& d, html::Url url, std::string_view label, std::string_view confirm) {
  b("<button type=\"button\" class=\"menu-item\" hx-swap=\"none\"");
  b.url("hx-post", url);
  // Builds {"id":"..."} with the JSON writer instead of joining strings, so a quote in the id
  // cannot end the value early.
  b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key("id").String(d.ID); }); });
  // An empty prefix means no confirmation attribute. Otherwise the name is joined on: "确认重启 " and
  // "laptop-7" give "确认重启 laptop-7?".
  if (!confirm.empty()) b.attr("hx-confirm", std::string(confirm) + d.Name + "?");
  b(">");
  b.text(label);
  b("</button>");
}

// The order of calls is the order of the markup. A tag is left open while its attributes are
// added, and the next literal starts with the ">" that closes it, so an attribute call cannot move
// past that literal.
void devices_row(html::Builder& b, const DeviceRow& d) {
  b("<tr class=\"dev-row\"");
  b.attr("id", "dev-" + d.ID);
  b.attr("data-id", d.ID);
  b.attr("data-online", d.Online ? "1" : "0");
  b("><td class=\"sel\"><input type=\"checkbox\" name=\"ids\"");
  b.attr("value", d.ID);
  b.attr("aria-label", d.Name);
  b("></td><td class=\"name\"><a");
  // The id goes in as a path segment of its own, apart from the fixed prefix.
  b.url("href", html::Url("/ui/devices/").seg(d.ID));
  b.attr("title", d.Hostname);
  b(">");
  b.text(d.Name);
  b("</a><div class=\"sub\">");
  b.text(d.Hostname);
  b(" · ");
  b.text(d.Owner);
  b("</div></td><td class=\"vip mono\">");
  b.text(d.VIP);
  b("</td><td class=\"os\"><span class=\"badge\">");
  b.text(d.OS);
  b("</span></td><td class=\"ver\">");
  b.text(d.Version);
  b("</td><td class=\"seen\">");
  if (d.Online) b("<span class=\"dot on\"></span>");
  else b("<span class=\"dot off\"></span>");
  b.text(d.LastSeen);
  b("</td><td class=\"ep mono\">");
  b.text(d.Endpoint);
  b("</td><td class=\"note\"><span class=\"note-text\"");
  b.url("hx-get", html::Url("/ui/devices/").seg(d.ID).path("/note"));
  b(" hx-trigger=\"dblclick\" hx-swap=\"outerHTML\">");
  b.text(d.Note);
  b("</span></td><td class=\"menu\"><details class=\"row-menu\"><summary aria-label=\"操作\">⋯</summary><div class=\"menu-list\">");
  menu_item(b, d, html::Url("/ui/devices/control").q("action", "restart"), "重启代理", "确认重启 ");
  menu_item(b, d, html::Url("/ui/devices/control").q("action", "upgrade"), "升级", "");
  menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/rename"), "重命名", "");
  menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/vip"), "更换虚拟 IP", "确认更换 ");
  // Exactly one of the two items is shown, so each row has seven menu items whatever its state.
  if (d.Suspended) menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/resume"), "恢复", "");
  else menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/suspend"), "暂停", "确认暂停 ");
  menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/diag").q("kind", "state"), "诊断", "");
  menu_item(b, d, html::Url("/ui/devices/").seg(d.ID).path("/delete"), "删除", "确认删除 ");
  b("</div></details></td></tr>");
}

std::string table(const std::vector<DeviceRow>& rs) {
  // Sizes the builder at 4 KiB a row, 4,096,000 bytes for 1,000 rows.
  html::Builder b(rs.size() * 4096);
  b("<table class=\"devices\"><tbody id=\"devices-body\">");
  for (const auto& d : rs) devices_row(b, d);
  b("</tbody></table>");
  // The first Take turns the builder into finished markup, the second gets the string out of it.
  return std::move(b).Take().Take();
}

void BM_DevicesTable1000(benchmark::State& state) {
  // Made once and constant, so the threads can share it while each builds its own output.
  static const auto rs = rows(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = table(rs);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Scaled by the iteration count and divided by time: at 2 ms an iteration, one thread shows
  // 500,000 rows per second.
  state.counters["rows_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DevicesTable1000)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

void BM_GzipDevicesTable(benchmark::State& state) {
  // Rendered once before the loop, so only compression is timed.
  static const std::string page = table(rows(1000));
  std::size_t gz = 0;
  for (auto _ : state) {
    auto z = webhttp::Gzip(page, 1);
    gz = z->size();
    benchmark::DoNotOptimize(z);
  }
  // Counts input bytes, so the throughput is that of the uncompressed page. The ratio below is
  // input over output, and higher means smaller answers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["ratio"] = static_cast<double>(page.size()) / static_cast<double>(gz);
}
BENCHMARK(BM_GzipDevicesTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
