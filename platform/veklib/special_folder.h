// Vek::CFileName::GetSpecialDirectory: the host's special folders by number, mapped onto the
// settings source's data folders ("paths.special<id>" when set, else a private folder under
// $TMPDIR/wnet-<uid>/special<id>). Paths use '/'; join with FilePath::Append, not "\".
// Any thread may call.
#pragma once

#include "veklib/cstring.h"

namespace Vek {

class CFileName {
 public:
  // The folder of special folder `id` without a trailing separator; created (mode 0700) when
  // `create` is non-zero. `roaming` is accepted for the host's interface and has no effect.
  // Empty for a negative id.
  static CStringT<wchar_t> GetSpecialDirectory(int id, int create, bool roaming);
};

}  // namespace Vek
