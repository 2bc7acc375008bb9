/*
 * Keeps a registry's collectors and turns what they produce into checked, sorted families.
 * Register stores a collector with the descriptions it gave, and Gather accepts only samples that
 * point to one of those. Gather first checks a collector's samples, then moves the accepted ones
 * into families, and at the end sorts each family and drops duplicates. Threads share only the
 * list of entries, guarded by mu_. A bad sample becomes text in the result and does not stop the
 * run.
 */
#include "platform/metrics/registry.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vuvedu::metrics {

// Every description is checked before the entry is added, so a failure leaves entries_ as it was.
errors::Status Registry::Register(std::shared_ptr<const Collector> collector) {
  std::vector<const Desc*> descs;
  collector->Describe(descs);
  std::lock_guard lock(mu_);
  for (const Desc* desc : descs) {
    if (desc->err()) return errors::Fail(*desc->err());
    for (const Entry& e : entries_) {
      for (const Desc* taken : e.descs) {
        if (taken->name() == desc->name()) {
          return errors::Fail("a collector of the metric {:?} is already registered", desc->name());
        }
      }
    }
  }
  // The entry keeps the collector together with the pointers it handed out, because Gather
  // compares samples with them by address.
  entries_.push_back(Entry{std::move(collector), std::move(descs)});
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> collector) {
  if (auto st = Register(std::move(collector)); !st) throw std::logic_error(st.error().message());
}

Registry::Gathered Registry::Gather() const {
  std::vector<Entry> entries;
  {
    // With the entries copied, collectors run without the mutex, so a slow one does not hold up
    // Register. The copied shared pointers keep the collectors alive meanwhile.
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // Map nodes do not move on insertion, so the pointers held in target and added stay valid while
  // more families appear.
  std::map<std::string_view, MetricFamily> families;
  std::vector<std::string> problems;
  std::vector<Sample> samples;
  std::vector<MetricFamily*> target;  // the family of each sample, null for one left out
  for (const Entry& entry : entries) {
    samples.clear();
    entry.collector->Collect(samples);
    target.assign(samples.size(), nullptr);
    // First the checks and the size of each family, so that a family grows once.
    std::map<MetricFamily*, size_t> added;
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& sample = samples[i];
      const Desc* desc = sample.desc;
      if (!desc || std::find(entry.descs.begin(), entry.descs.end(), desc) == entry.descs.end()) {
        problems.push_back(fmt::format("a sample of the undescribed metric {:?}",
                                       desc ? desc->name() : std::string("<none>")));
        continue;
      }
      if (sample.label_values.size() != desc->label_names().size()) {
        problems.push_back(fmt::format("metric {:?}: {} label values for {} label names",
                                       desc->name(), sample.label_values.size(),
                                       desc->label_names().size()));
        continue;
      }
      // Refuses histogram data on another type and also a histogram without data, which
      // AppendFamily would dereference.
      if ((sample.type == MetricType::kHistogram) != sample.histogram.has_value()) {
        problems.push_back(
            fmt::format("metric {:?}: histogram data on a sample of another type", desc->name()));
        continue;
      }
      // The first accepted sample settles the family's type: after a counter, a gauge of the same
      // name is refused.
      auto [it, fresh] = families.try_emplace(desc->name());
      MetricFamily& family = it->second;
      if (fresh) {
        family.name = desc->name();
        family.help = desc->help();
        family.type = sample.type;
        family.label_names = desc->label_names();
      } else if (family.type != sample.type) {
        problems.push_back(fmt::format("metric {:?}: samples of types {} and {}", desc->name(),
                                       TypeName(family.type), TypeName(sample.type)));
        continue;
      }
      target[i] = &family;
      ++added[&family];
    }
    for (auto [family, count] : added) family->samples.reserve(family->samples.size() + count);
    for (size_t i = 0; i < samples.size(); ++i) {
      if (target[i]) target[i]->samples.push_back(std::move(samples[i]));
    }
  }
  Gathered out;
  out.families.reserve(families.size());
  for (auto& [name, family] : families) {
    auto& list = family.samples;
    std::sort(list.begin(), list.end(),
              [](const Sample& a, const Sample& b) { return a.label_values < b.label_values; });
    // unique compares neighbours only, hence the sort before it. Three samples with equal labels
    // report two problems and leave one sample.
    auto dup = std::unique(list.begin(), list.end(), [&](const Sample& a, const Sample& b) {
      if (a.label_values != b.label_values) return false;
      problems.push_back(fmt::format("metric {:?} was collected twice with the label values [{}]",
                                     family.name, fmt::join(b.label_values, " ")));
      return true;
    });
    list.erase(dup, list.end());
    out.families.push_back(std::move(family));
  }
  if (!problems.empty()) {
    out.err = errors::New("gathering metrics: {}", fmt::join(problems, "; "));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Initialised once even if threads race here. Since only a pointer is static, no destructor runs
  // at exit and late users still find the registry.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace vuvedu::metrics
