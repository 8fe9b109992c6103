// Objects that live as long as the test program (record definitions,
// functions, module designators), freed at its end before the runtime goes
// down and reports whatever is left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

struct kept_objects : ::testing::Environment {
	std::vector<std::function<void()>> frees;
	void TearDown() override
	{
		while (!frees.empty()) {
			frees.back()();
			frees.pop_back();
		}
	}
};

// The registry; made (and registered with the test program) on first use.
inline kept_objects &kept()
{
	static kept_objects *k = static_cast<kept_objects *>(::testing::AddGlobalTestEnvironment(new kept_objects));
	return *k;
}

// At namespace scope after RUNTIME_ENVIRONMENT: environments are torn down in
// the reverse order of their registration, so the objects go first.
#define KEPT_OBJECTS_AFTER_THE_RUNTIME [[maybe_unused]] static kept_objects &kept_objects_registered = kept()
