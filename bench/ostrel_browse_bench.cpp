// Cost of answering one key press on the explorer's Browse tab with a tree
// of about 20,000 rows, all expanded, on a 200×60 terminal: the app's
// Update for the key and the View of the whole screen that follows.
//
//   BM_MoveCursor     "down"/"up" (the cursor moves, the view scrolls)
//   BM_FilterKey      one character typed into the filter, then removed
//                     (the whole tree is searched again)
//   BM_ToggleDevice   "enter" on a logical device (collapses or expands
//                     half the tree)
//   BM_BuildTree      turning a retrieved model into rows (runs in the
//                     load command, off the UI thread)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "ostrel/app.hpp"
#include "ostrel/browse.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::explorer;

model::DataAttribute attr(std::string name, model::FC fc, mms::Type kind) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = kind;
  return a;
}

// 2 devices × 25 nodes × 67 objects × 6 rows (the object, stVal, q, t,
// mag and mag.f) and the device and node rows: 20,152 rows.
std::unique_ptr<model::Model> bigModel() {
  auto m = std::make_unique<model::Model>();
  for (int d = 0; d < 2; ++d) {
    auto ld = std::make_unique<model::LogicalDevice>();
    ld->name = fmt::format("IED1LD{}", d);
    for (int n = 0; n < 25; ++n) {
      auto ln = std::make_unique<model::LogicalNode>();
      ln->name = fmt::format("GGIO{}", n + 1);
      for (int o = 0; o < 67; ++o) {
        auto obj = std::make_unique<model::DataObject>();
        obj->name = fmt::format("AnIn{}", o + 1);
        obj->attributes.push_back(attr("stVal", model::FC::ST, mms::Type::Boolean));
        obj->attributes.push_back(attr("q", model::FC::ST, mms::Type::BitString));
        obj->attributes.push_back(attr("t", model::FC::ST, mms::Type::UTCTime));
        auto mag = attr("mag", model::FC::MX, mms::Type::Structure);
        mag.children.push_back(attr("f", model::FC::MX, mms::Type::Float32));
        obj->attributes.push_back(std::move(mag));
        ln->objects.push_back(std::move(obj));
      }
      ld->nodes.push_back(std::move(ln));
    }
    m->devices.push_back(std::move(ld));
  }
  return m;
}

void expandAll(const nodePtr& n) {
  n->expanded = true;
  for (const auto& c : n->children) expandAll(c);
}

struct Fixture {
  std::unique_ptr<app> a = newApp("127.0.0.1:102", "", false);
  browsePanel* p = dynamic_cast<browsePanel*>(a->panels[0].get());

  Fixture() {
    (void)a->Init();
    (void)a->Update(tui::WindowSizeMsg{200, 60});
    (void)a->Update(connResultMsg{nullptr, "ACME IED1 0.1", std::nullopt});
    (void)a->Update(modelLoadedMsg{buildTree(*bigModel()), std::nullopt});
    for (const auto& r : p->roots) expandAll(r);
    p->rebuild();
    // Somewhere in the middle, where the view has to scroll.
    p->cursor = static_cast<int>(p->visible.size()) / 2;
    (void)a->View();
  }
  void Key(tui::KeyCode code, std::string text = "") {
    tui::KeyMsg k{.code = code, .text = std::move(text)};
    benchmark::DoNotOptimize(a->Update(k));
  }
};

void BM_MoveCursor(benchmark::State& state) {
  Fixture f;
  bool down = true;
  for (auto _ : state) {
    f.Key(down ? tui::KeyCode::Down : tui::KeyCode::Up);
    down = !down;
    benchmark::DoNotOptimize(f.a->View());
  }
  state.counters["rows"] = static_cast<double>(f.p->visible.size());
}
BENCHMARK(BM_MoveCursor)->Unit(benchmark::kMicrosecond);

void BM_FilterKey(benchmark::State& state) {
  Fixture f;
  f.Key(tui::KeyCode::Rune, "/");
  f.Key(tui::KeyCode::Rune, "a");
  f.Key(tui::KeyCode::Rune, "n");
  bool add = true;
  for (auto _ : state) {
    if (add)
      f.Key(tui::KeyCode::Rune, "i");
    else
      f.Key(tui::KeyCode::Backspace);
    add = !add;
    benchmark::DoNotOptimize(f.a->View());
  }
  state.counters["rows"] = static_cast<double>(f.p->visible.size());
}
BENCHMARK(BM_FilterKey)->Unit(benchmark::kMicrosecond);

void BM_ToggleDevice(benchmark::State& state) {
  Fixture f;
  f.p->cursor = 0;
  for (auto _ : state) {
    f.Key(tui::KeyCode::Enter);
    benchmark::DoNotOptimize(f.a->View());
  }
}
BENCHMARK(BM_ToggleDevice)->Unit(benchmark::kMicrosecond);

void BM_BuildTree(benchmark::State& state) {
  auto m = bigModel();
  for (auto _ : state) benchmark::DoNotOptimize(buildTree(*m));
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
