#pragma once
// The stub site's judgement of distribution forecasts, for StubMetaculus::checkDistributionsWith:
// the site's rules of metaculus_site_rules.h applied to the question as the stub lists it.
//
// A "numeric" or "discrete" question takes a `continuous_cdf` (with `probability_yes_per_category`
// null) of 201 points, or for a discrete question its outcome count plus one (the count under
// `scaling.inbound_outcome_count`, else `inbound_outcome_count`, else 200), with the bounds the
// question's `open_lower_bound` and `open_upper_bound` say (closed unless true). A
// "multiple_choice" question takes a `probability_yes_per_category` (with `continuous_cdf` null)
// over exactly its `options`. Any other type takes no distribution.
//
// Thread safety: the check holds no state.

#include "support/stub_metaculus.h"

namespace drovi::test {

StubMetaculus::DistributionCheck siteDistributionCheck();

}  // namespace drovi::test
