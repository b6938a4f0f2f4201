#include "Scenario.h"

namespace scenario {

const Field* RecordType::Find(const std::string& name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const RecordType* Scenario::Type(const std::string& name) const {
  for (const RecordType& t : types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const RecordType* Scenario::TypeOfCode(uint32_t code) const {
  for (const RecordType& t : types) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

namespace {

void AddSteps(const std::vector<Item>& items, std::vector<const Step*>* into) {
  for (const Item& item : items) {
    if (item.step) into->push_back(&*item.step);
    item.ForEachList([&](const std::vector<Item>& list) { AddSteps(list, into); });
  }
}

}  // namespace

std::vector<const Step*> Scenario::Steps() const {
  std::vector<const Step*> steps;
  AddSteps(once, &steps);
  AddSteps(loop, &steps);
  return steps;
}

}  // namespace scenario
