// A rendered block that may still grow while its answer streams: one element, written `open`
// and `close`, whose content is its `parts` and then its `tail`. A part is HTML text or such a
// block in its turn. The parts are final: the renders of one growing text only ever add to
// them, so whoever shows the block keeps what it showed of them and adds the new ones. The
// tail is the unfinished end as the latest render has it (the line still arriving, the item
// still open); each render may change it. A finished block has an empty tail.
export const growingBlock = (open, close) => ({ open, close, parts: [], tail: [] })

// A block's HTML. The pieces are gathered and joined once: nesting costs nothing extra.
export function blockHtml(block) {
  if (typeof block === 'string') return block
  const out = []
  const write = (b) => {
    if (typeof b === 'string') return out.push(b)
    out.push(b.open)
    for (const p of b.parts) write(p)
    for (const p of b.tail) write(p)
    out.push(b.close)
  }
  write(block)
  return out.join('')
}
