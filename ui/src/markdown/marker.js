// The service's section markers: two or more "=", optional white space, a name (as short as
// possible), optional white space and two or more "=" reaching the end of the line. Read as a
// backtracking pattern this costs cubic time on long runs of "="; this scan finds the same
// name in one pass: the leading run, the trailing run, and the name between.
import { isWhiteSpaceUnit } from '../state/chars.js'

const EQ = 0x3d

// The marker's name exactly as the pattern captures it, or null when the line is no marker.
export function sectionMarkerName(line) {
  const n = line.length
  let lead = 0
  while (lead < n && line.charCodeAt(lead) === EQ) lead += 1
  if (lead < 2) return null
  let trail = 0
  while (trail < n && line.charCodeAt(n - 1 - trail) === EQ) trail += 1
  if (trail < 2) return null
  // The name starts after the leading run and its white space, but no later than leaves
  // one character of name and two "=" at the end; the pattern gives back characters of
  // both runs in that order as it backtracks.
  let gap = lead
  while (gap < n && isWhiteSpaceUnit(line.charCodeAt(gap))) gap += 1
  const start = Math.min(gap, n - 3)
  if (start < 2) return null
  // The name ends where the white space before the trailing run begins, and is at least
  // one character long.
  let end = n - trail
  while (end > 0 && isWhiteSpaceUnit(line.charCodeAt(end - 1))) end -= 1
  return line.slice(start, Math.max(end, start + 1))
}
