#include "orb/proto/health_policy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "health_policy_internal.h"
#include "orb/proto/record_reader.h"

namespace orb::proto {

extern constinit const std::string_view embedded_health_policy;

std::string_view health_policy_document() { return embedded_health_policy; }

Decoded<HealthPolicy> health_policy_from_json(std::string_view text) {
  return record_from_whole_text<HealthPolicy>(text);
}

std::atomic<std::size_t>& health_policy_parse_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

HealthPolicy health_policy_parse() {
  health_policy_parse_count().fetch_add(1, std::memory_order_relaxed);
  auto policy = health_policy_from_json(health_policy_document());
  if (!policy) {
    std::fprintf(stderr, "shared/health-policy.json must parse as HealthPolicy: %s\n",
                 policy.error().display().c_str());
    std::abort();
  }
  return *policy;
}

const HealthPolicy& health_policy() {
  static const HealthPolicy policy = health_policy_parse();
  return policy;
}

}  // namespace orb::proto
