// Updates a rendered body by its top-level blocks: a block whose HTML is unchanged keeps its
// nodes, so a selection in it survives further tokens. The blocks stand in groups of
// `groupSize` in order (div.answer__group), each laid out on its own (answer.css): a frame of
// a long streaming answer then lays out and paints the group that changed and steps over the
// others, instead of every block of the body. Read group by group, the blocks are the HTML of
// the render, except that the streaming caret stands inside a last paragraph and explanation
// elements (class `explain`) inserted by the card stay after the block they were placed after.

export const groupSize = 32
const groupClass = 'answer__group'
const caret = '<span class="caret"></span>'

// What each body shows: its block elements in order, the HTML each was made from, its groups.
// Only the blocks whose HTML changed are touched.
const shown = new WeakMap()

function parseBlock(doc, html) {
  const box = doc.createElement('template')
  box.innerHTML = html
  return box.content.firstElementChild
}

const isGroupOf = (body, el) => el?.parentElement === body && el.classList.contains(groupClass)

// The body's children in order with each group's children in its place.
function* flatChildren(body) {
  for (const child of body.children) {
    if (child.classList.contains(groupClass)) yield* child.children
    else yield child
  }
}

const isCaret = (el) => el.classList.contains('caret')

// The card's own elements among the blocks, each with the index of the block it follows.
function foreignElements(body, foreignClass) {
  const found = []
  let blocks = 0
  for (const child of flatChildren(body)) {
    if (child.classList.contains(foreignClass)) found.push([child, blocks - 1])
    else if (!isCaret(child)) blocks += 1
  }
  return found
}

function groupFor(body, groups, index) {
  const at = Math.floor(index / groupSize)
  if (!groups[at]) {
    const group = body.ownerDocument.createElement('div')
    group.className = groupClass
    body.append(group)
    groups[at] = group
  }
  return groups[at]
}

const elementCount = (body, groups) => groups.reduce((sum, g) => sum + g.childElementCount, body.childElementCount - groups.length)

export function patchBlocks(body, rendered, foreignClass = 'explain') {
  const doc = body.ownerDocument
  if (!shown.has(body)) shown.set(body, { els: [], html: [], groups: [], caret: null })
  const view = shown.get(body)
  const { els, html, groups } = view
  const withCaret = rendered.at(-1) === caret
  const blocks = withCaret ? rendered.slice(0, -1) : rendered
  const caretBlock = view.caret && isGroupOf(body, view.caret.parentElement) ? 1 : 0
  const foreign = elementCount(body, groups) > els.length + caretBlock ? foreignElements(body, foreignClass) : []
  blocks.forEach((block, i) => {
    if (html[i] === block) return
    const fresh = parseBlock(doc, block)
    if (els[i]) els[i].replaceWith(fresh)
    else groupFor(body, groups, i).append(fresh)
    els[i] = fresh
    html[i] = block
  })
  for (const el of els.splice(blocks.length)) el.remove()
  html.length = blocks.length
  const caretInParagraph = withCaret && els.at(-1)?.tagName === 'P'
  const used = blocks.length + (withCaret && !caretInParagraph ? 1 : 0)
  for (const group of groups.splice(Math.ceil(used / groupSize))) group.remove()
  placeCaret(body, view, !withCaret ? null : caretInParagraph ? els.at(-1) : groupFor(body, groups, blocks.length))
  for (const [el, after] of foreign) placeAfterBlock(body, el, after, els)
}

// The caret follows the text of a last paragraph (or heading) on its line: it stands inside
// it, which needs no rule that looks at siblings (such a rule restyles every paragraph at each
// change). After any other block it is a block of its own. Moving it leaves the paragraphs'
// nodes, and so a selection in them, as they were.
function placeCaret(body, view, host) {
  if (!host) return view.caret?.remove()
  view.caret ??= parseBlock(body.ownerDocument, caret)
  if (host.lastChild !== view.caret) host.append(view.caret)
}

// The blocks of a body in order, its explanation elements and the caret left out.
export const blocksOf = (body, except = null) => [...flatChildren(body)].filter((c) => c !== except && !c.classList.contains('explain') && !isCaret(c))

// The top-level block of a body that holds `el` (or is it), or null outside the blocks.
export function blockHolding(body, el) {
  let block = el
  while (block && block.parentElement !== body && !isGroupOf(body, block.parentElement)) block = block.parentElement
  return block && !isGroupOf(body, block) ? block : null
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

// A directive: v-blocks="arrayOfBlockHtml".
export const vBlocks = {
  mounted: (el, { value }) => patchBlocks(el, value),
  updated: (el, { value, oldValue }) => {
    if (value !== oldValue) patchBlocks(el, value)
  },
}
