// Cost of drawing one frame of a 200×60 screen shaped like the explorer's
// browse tab: header, tab bar, a tree pane and a detail pane in rounded
// borders, status line and footer, all styled with truecolor, joined, fitted
// and turned into terminal bytes by the diffing renderer.
//
//   BM_Frame         view built from scratch + diff against the last frame
//                    (the selection moves one row per frame)
//   BM_FrameRepaint  view built + full repaint (first frame, resize)
//   BM_View          building the view only (styles, wrapping, joins)
//   BM_Diff          the renderer only, on two prepared views
//   BM_Width         display width of the whole screen
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "tui/renderer.hpp"
#include "tui/style.hpp"

namespace {

using namespace ostrel::tui;

// The layout arithmetic in buildView and the Renderer instances both use this size, so a built
// view and the screen it is drawn on stay the same shape.
constexpr int kW = 200;
constexpr int kH = 60;

// Members are initialized in declaration order, so the colours must stay above the styles that use
// them.
struct Styles {
  Color accent = Color::Adaptive("#0550ae", "#58a6ff");
  Color blue = Color::Adaptive("#0969da", "#1f6feb");
  Color white = Color::Adaptive("#ffffff", "#ffffff");
  Color grey = Color::Adaptive("#57606a", "#8b949e");
  Color borderGrey = Color::Adaptive("#d0d7de", "#30363d");
  Color green = Color::Adaptive("#116329", "#3fb950");
  Color red = Color::Adaptive("#cf222e", "#f85149");
  Style title = Style().Bold().Foreground(white).Background(blue).Padding(0, 1);
  Style tab = Style().Foreground(grey).Padding(0, 2);
  Style activeTab = Style().Bold().Foreground(white).Background(blue).Padding(0, 2);
  Style status = Style().Foreground(grey);
  Style faint = Style().Faint();
  Style sel = Style().Foreground(white).Background(blue);
  Style head = Style().Bold().Foreground(accent);
  Style ok = Style().Foreground(green);
  Style dim = Style().Foreground(grey);
  Style accentS = Style().Foreground(accent);
  Style err = Style().Foreground(red);
  Style pane = Style().Border(RoundedBorder()).BorderForeground(borderGrey);
};

// Builds the screen as one string from top to bottom. Between frames only cursor differs: it moves
// the highlighted tree row and changes the number under Value and in the status line. The other
// text repeats, which gives the diff in BM_Frame and BM_Diff unchanged rows to find.
std::string buildView(const Styles& s, int cursor) {
  // The 4 rows taken off are header, tab bar, status and footer, leaving 56. The 3 taken off next
  // are the top and bottom pane borders and the hint line, leaving 53 tree rows.
  const int contentH = kH - 4;
  const int rows = contentH - 3;
  // Two fifths of the width, at least 28 columns and leaving at least 20 for the detail pane: 2 *
  // 200 / 5 = 80, so detailW is 120.
  const int treeW = std::min(std::max(2 * kW / 5, 28), kW - 20);
  const int detailW = kW - treeW;

  std::string header = s.title.Width(kW).Render("ostrel  ·  ACME Relay-X 1.2.3  ·  127.0.0.1:102");
  static const char* titles[] = {"Browse", "Reports", "Datasets", "Controls", "SetGroups", "Files", "Logs"};
  std::vector<std::string> tabs;
  // The bound must match the number of entries in titles. Tab 0 is the one drawn as active.
  for (int i = 0; i < 7; ++i)
    tabs.push_back((i == 0 ? s.activeTab : s.tab).Render(fmt::format(" {} {} ", i + 1, titles[i])));
  std::string tabBar = JoinHorizontal(Top, tabs);

  std::string tree;
  for (int i = 0; i < rows; ++i) {
    // Rows cycle through four nesting levels, indented 0, 2, 4 and 6 spaces, so plain and styled
    // rows alternate.
    int depth = i % 4;
    std::string line(static_cast<size_t>(2 * depth), ' ');
    switch (depth) {
      case 0: line += "▾ LD IED1LD" + std::to_string(i); break;
      case 1: line += "▸ LN MMXU" + std::to_string(i); break;
      case 2:
        line += "▸ DO TotW " + s.dim.Render("(MV)");
        // Marks every second row of this level: 2, 10, 18 and so on.
        if (i % 8 == 2) line += " " + s.accentS.Render("⚡");
        break;
      default:
        line += "  mag.f " + s.dim.Render("[MX]") + " " + s.dim.Render("float32");
        // This case only sees i % 4 == 3, so the error text appears where i % 28 == 3: rows 3 and
        // 31 of the 53.
        line += "  = " + (i % 7 == 3 ? s.err.Render("object-non-existent") : s.ok.Render("231.4499969…"));
        break;
    }
    // Cut to the pane's inner width, 78, before highlighting, so that a long row cannot break the
    // one-line-per-row layout.
    line = Truncate(line, treeW - 2);
    // The modulo wraps the selection, so cursor 53 highlights row 0 again however many iterations
    // run. Width extends the highlight across the pane.
    if (i == cursor % rows) line = s.sel.Width(treeW - 2).Render(line);
    // The separator goes before each row but the first, so the tree has exactly 53 lines and no
    // empty last one.
    if (i > 0) tree += '\n';
    tree += line;
  }
  std::string detail =
      s.head.Render("Reference") + "\n  " +
      WordWrap("IED1LD0/MMXU1.TotW.mag.f with a reasonably long tail so that it wraps in the pane", detailW - 5) +
      "\n\n" + s.head.Render("FC") + "  MX    " + s.head.Render("Type") + "  float32\n\n" + s.head.Render("Value") +
      "\n  " + s.ok.Render(fmt::format("{}.25", cursor)) + "\n\n" + s.dim.Render("actions: r read · w write");
  // Widths add up to the screen: 78 + 2 border columns, 1 for the gap, 117 + 2 border columns, 200
  // in all.
  std::string panes = JoinHorizontal(Top, {s.pane.Width(treeW - 2).Height(rows).Render(tree), " ",
                                           s.pane.Width(detailW - 3).Height(rows).Render(detail)});
  std::string hint = s.faint.Render("↑↓ move · enter expand/read · r read · w write · o operate · a auto · / filter");
  std::string content = Style().Width(kW).Height(contentH).Render(JoinVertical(Left, {panes, hint}));
  std::string status = s.status.Width(kW).Render(fmt::format("read IED1LD0/MMXU1.TotW.mag.f #{}", cursor));
  std::string footer =
      s.faint.Width(kW).Render("tab/1-7 switch  R refresh  ? help  q quit  ·  mouse: click tabs & rows, wheel scrolls");
  return JoinVertical(Left, {header, tabBar, content, status, footer});
}

void BM_Frame(benchmark::State& st) {
  Styles s;
  SetDefaultProfile({ColorMode::TrueColor, true});
  Renderer r(kW, kH);
  std::string out;
  // Draws the first frame outside the timed loop, so that the loop measures differences rather
  // than the initial full paint.
  r.Frame(buildView(s, 0), out);
  int cursor = 1;
  size_t bytes = 0;
  for (auto _ : st) {
    out.clear();
    r.Frame(buildView(s, cursor++), out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Average output per frame, the amount a terminal would have to receive.
  st.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

void BM_FrameRepaint(benchmark::State& st) {
  Styles s;
  SetDefaultProfile({ColorMode::TrueColor, true});
  Renderer r(kW, kH);
  std::string out;
  size_t bytes = 0;
  int cursor = 0;
  for (auto _ : st) {
    out.clear();
    // Needed before each Frame; otherwise later iterations would be diffed against the previous
    // one.
    r.Repaint();
    r.Frame(buildView(s, cursor++), out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FrameRepaint)->Unit(benchmark::kMicrosecond);

void BM_View(benchmark::State& st) {
  Styles s;
  SetDefaultProfile({ColorMode::TrueColor, true});
  int cursor = 0;
  for (auto _ : st) {
    std::string v = buildView(s, cursor++);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_View)->Unit(benchmark::kMicrosecond);

void BM_Diff(benchmark::State& st) {
  Styles s;
  SetDefaultProfile({ColorMode::TrueColor, true});
  // Both views are built before timing. They differ in tree rows 3 and 4, the value (3.25 against
  // 4.25) and the status number.
  const std::string a = buildView(s, 3), b = buildView(s, 4);
  Renderer r(kW, kH);
  std::string out;
  bool flip = false;
  for (auto _ : st) {
    out.clear();
    r.Frame(flip ? a : b, out);
    // Alternating keeps consecutive frames different; the same view twice would leave nothing to
    // diff.
    flip = !flip;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Diff)->Unit(benchmark::kMicrosecond);

void BM_Width(benchmark::State& st) {
  Styles s;
  SetDefaultProfile({ColorMode::TrueColor, true});
  const std::string v = buildView(s, 3);
  for (auto _ : st) benchmark::DoNotOptimize(StringWidth(v));
  // Throughput counts the bytes of the string, styling sequences included, not display columns.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Width)->Unit(benchmark::kMicrosecond);

}  // namespace

// Expands to main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
