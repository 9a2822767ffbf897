// Updates a rendered body by its top-level blocks: a block whose HTML is unchanged keeps its
// nodes, so a selection in it survives further tokens. The result equals setting the whole
// inner HTML, except that explanation elements (class `explain`) inserted by the card stay
// after the block they were placed after.
const shown = new WeakMap()

function parseBlock(doc, html) {
  const box = doc.createElement('template')
  box.innerHTML = html
  const el = box.content.firstElementChild
  shown.set(el, html)
  return el
}

export function patchBlocks(body, blocks, foreignClass = 'explain') {
  const doc = body.ownerDocument
  const own = []
  const foreign = []
  for (const child of body.children) {
    if (child.classList.contains(foreignClass)) foreign.push([child, own.length - 1])
    else own.push(child)
  }
  blocks.forEach((html, i) => {
    const el = own[i]
    if (el && shown.get(el) === html) return
    const fresh = parseBlock(doc, html)
    if (el) el.replaceWith(fresh)
    else body.append(fresh)
    own[i] = fresh
  })
  for (const el of own.splice(blocks.length)) el.remove()
  for (const [el, after] of foreign) placeAfterBlock(body, el, after, own)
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
