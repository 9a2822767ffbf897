// Bold and inline code inside one line (or one list item). Both are found on the raw text,
// in single linear passes, and written well nested: where a bold run and a code run cross, the
// inner element is closed and opened again, so no element leaks past its block.
import { escapeCode, escapeHtml } from './escape.js'

// Ranges [open, close) of the marked text of every "**…**" pair, the shortest from left to
// right. When a "**" finds no partner, no later one can (a partner of a later one would also
// be one of this one), so the scan ends there.
function boldRanges(text) {
  const ranges = []
  let from = 0
  for (;;) {
    const open = text.indexOf('**', from)
    if (open < 0) break
    const close = text.indexOf('**', open + 3)
    if (close < 0) break
    ranges.push([open, close, 2])
    from = close + 2
  }
  return ranges
}

// Ranges of every "`…`" pair with at least one character between; an empty pair "``" leaves
// its first backtick as text and lets the second one open.
function codeRanges(text) {
  const ranges = []
  let from = 0
  for (;;) {
    const open = text.indexOf('`', from)
    if (open < 0) break
    const close = text.indexOf('`', open + 1)
    if (close < 0) break
    if (close === open + 1) {
      from = close
      continue
    }
    ranges.push([open, close, 1])
    from = close + 1
  }
  return ranges
}

// Marks sorted by position: [at, length of the delimiter, tag, opens].
function marks(text) {
  const out = []
  const add = (ranges, tag) => {
    for (const [open, close, width] of ranges) {
      out.push([open, width, tag, true])
      out.push([close, width, tag, false])
    }
  }
  add(boldRanges(text), 'strong')
  add(codeRanges(text), 'code')
  // Delimiters never overlap ("*" and "`" differ), so positions are distinct.
  return out.sort((a, b) => a[0] - b[0])
}

export function renderInline(text) {
  const all = marks(text)
  if (all.length === 0) return escapeHtml(text)
  let html = ''
  let at = 0
  const open = []
  for (const [pos, width, tag, opens] of all) {
    html += (open.includes('code') ? escapeCode : escapeHtml)(text.slice(at, pos))
    at = pos + width
    if (opens) {
      open.push(tag)
      html += `<${tag}>`
      continue
    }
    // Close the inner elements down to this one, then open them again.
    const depth = open.lastIndexOf(tag)
    const reopen = open.splice(depth + 1)
    open.pop()
    for (let i = reopen.length - 1; i >= 0; i -= 1) html += `</${reopen[i]}>`
    html += `</${tag}>`
    for (const t of reopen) {
      open.push(t)
      html += `<${t}>`
    }
  }
  return html + escapeHtml(text.slice(at))
}
