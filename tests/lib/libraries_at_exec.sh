#!/usr/bin/env bash
# The libraries the program opens at first use are not among those the loader maps and binds
# when it starts: each of them delays the first window.
set -u
opened_at_first_use='libssl\.so|libcrypto\.so|libsodium\.so|libspng\.so|libxcb-randr\.so|libpulse\.so'
needed=$(readelf -d "$1" | grep '(NEEDED)') || { echo "FAIL: cannot read the dynamic section of $1" >&2; exit 1; }
if found=$(grep -E "$opened_at_first_use" <<<"$needed"); then
  echo "FAIL: the program is linked with libraries it opens at first use:" >&2
  echo "$found" >&2
  exit 1
fi
