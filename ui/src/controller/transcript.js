// Fresh-text arithmetic of the transcript payload. Lengths and marks are counted in characters
// (Unicode scalar values), as the native side counts them.
import { charCount, sliceChars } from '../state/chars.js'

// Where finalTail begins within the whole final text.
export const tailStart = (tr) => tr.finalLen - charCount(tr.finalTail)

// The final text not yet used by an answer request, plus the partial text.
export function freshText(tr) {
  const n = tr.freshFrom - tailStart(tr)
  const freshFinal = n <= 0 ? tr.finalTail : sliceChars(tr.finalTail, n)
  return freshFinal + tr.partialTail
}
