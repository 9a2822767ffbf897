// Updates a rendered body by its top-level blocks: a block whose HTML is unchanged keeps its
// nodes, so a selection in it survives further tokens. The result equals setting the whole
// inner HTML, except that explanation elements (class `explain`) inserted by the card stay
// after the block they were placed after.

// What each body shows: its block elements in order and the HTML each was made from. Only
// the blocks whose HTML changed are touched, so a frame of a long streaming answer costs what
// changed, not the length of the answer.
const shown = new WeakMap()

function parseBlock(doc, html) {
  const box = doc.createElement('template')
  box.innerHTML = html
  return box.content.firstElementChild
}

// The card's own elements among the blocks, each with the index of the block it follows.
function foreignElements(body, foreignClass) {
  const found = []
  let blocks = 0
  for (const child of body.children) {
    if (child.classList.contains(foreignClass)) found.push([child, blocks - 1])
    else blocks += 1
  }
  return found
}

export function patchBlocks(body, blocks, foreignClass = 'explain') {
  const doc = body.ownerDocument
  if (!shown.has(body)) shown.set(body, { els: [], html: [] })
  const { els, html } = shown.get(body)
  const foreign = body.childElementCount > els.length ? foreignElements(body, foreignClass) : []
  blocks.forEach((block, i) => {
    if (html[i] === block) return
    const fresh = parseBlock(doc, block)
    if (els[i]) els[i].replaceWith(fresh)
    else body.append(fresh)
    els[i] = fresh
    html[i] = block
  })
  for (const el of els.splice(blocks.length)) el.remove()
  html.length = blocks.length
  for (const [el, after] of foreign) placeAfterBlock(body, el, after, els)
}

// Puts `el` directly after block `index` (the last block when there are fewer), or at the
// end when there is no such block.
export function placeAfterBlock(body, el, index, own = blocksOf(body, el)) {
  const anchor = index < 0 || own.length === 0 ? null : own[Math.min(index, own.length - 1)]
  if (anchor == null) {
    if (body.lastElementChild !== el) body.append(el)
  } else if (anchor.nextElementSibling !== el) {
    anchor.after(el)
  }
}

const blocksOf = (body, except) => [...body.children].filter((c) => c !== except && !c.classList.contains('explain'))

// A directive: v-blocks="arrayOfBlockHtml".
export const vBlocks = {
  mounted: (el, { value }) => patchBlocks(el, value),
  updated: (el, { value, oldValue }) => {
    if (value !== oldValue) patchBlocks(el, value)
  },
}
