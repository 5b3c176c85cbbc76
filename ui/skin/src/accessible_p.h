#pragma once

namespace glyphor::skin::detail {

// Makes skin controls and windows known to assistive technology: Qt asks the factory installed
// here about every widget a reader reaches. Once per process; the first window calls it.
void installAccessibility();

} // namespace glyphor::skin::detail
