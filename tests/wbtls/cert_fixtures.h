// The generated certificates of the TLS library's tests.
//
// `CertsDir()` runs fixtures/make-certs.sh once per test run (keyed by the parent process, the
// ctest that runs every test of one run) into a temporary folder, under a file lock so parallel
// test processes share one generation; later callers of the same run reuse it. Folders of earlier
// runs whose ctest has ended are removed. Every wait is bounded.
#pragma once

#include <string>

namespace wbtls::testing {

// The folder holding the generated files; fails the calling test (and returns empty) when the
// certificates cannot be generated.
std::string CertsDir();

// The content of a generated file ("" when missing).
std::string ReadFixture(const std::string& name);

// The value after `key` on the line of a facts file that holds it, e.g. FactValue("mixed.facts",
// "serial="); for the subject key identifier the value is the line after the header.
std::string FactValue(const std::string& facts_file, const std::string& key);

}  // namespace wbtls::testing
