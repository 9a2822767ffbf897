// The transcript strip's window on the final text: at most 4,000 characters, split at the
// fresh-text mark into the part already asked about and the fresh part. Positions count
// characters (code points), as the native side does.
export const transcriptWindowChars = 4000

export function transcriptWindow({ finalTail, finalLen, freshFrom }) {
  const tail = Array.from(finalTail)
  const tailStart = finalLen - tail.length
  const from = Math.max(tailStart, finalLen - transcriptWindowChars)
  const mark = Math.min(Math.max(freshFrom, from), finalLen)
  return {
    consumed: tail.slice(from - tailStart, mark - tailStart).join(''),
    fresh: tail.slice(mark - tailStart).join(''),
  }
}
