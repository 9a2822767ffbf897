// Updates a rendered body by its top-level blocks: a block whose HTML is unchanged keeps its
// nodes, so a selection in it survives further tokens, and a growing block (a paragraph, list
// or code block still arriving) keeps the nodes of its final parts and adds the new ones. The
// blocks stand in groups of `groupSize` in order (div.answer__group), and the parts of a
// growing block in runs of `runSize` (span.answer__run, the first run being the element
// itself), each laid out on its own (answer.css): a frame of a long streaming answer then
// lays out and paints the group and the run that changed and steps over the others, instead
// of every block of the body or every line of a long block. Read group by group and run by
// run, the blocks are the HTML of the render, except that the streaming caret stands inside a
// last paragraph and explanation elements (class `explain`) inserted by the card stay after
// the block they were placed after.

export const groupSize = 32
export const runSize = 32
const groupClass = 'answer__group'
const runClass = 'answer__run'
const caret = '<span class="caret"></span>'

// What each body shows: its block elements in order, the block each was made from (HTML, or
// a growing block with what is shown of it), its groups. Only what changed is touched.
const shown = new WeakMap()

function parseBlock(doc, html) {
  const box = doc.createElement('template')
  box.innerHTML = html
  return box.content.firstElementChild
}

// A growing block's element, parsed from its open and close, and the element inside it that
// holds the parts (where a mark between the two stood).
function growingElement(doc, { open, close }) {
  const box = doc.createElement('template')
  box.innerHTML = `${open}<!---->${close}`
  const mark = doc.createTreeWalker(box.content, 128 /* NodeFilter.SHOW_COMMENT */).nextNode()
  const holder = mark.parentNode
  mark.remove()
  return { el: box.content.firstElementChild, holder }
}

// A part's nodes. Parsed whole, the block would lose a line feed that opens a pre: so does
// its first part.
function partNodes(doc, html, opensPre) {
  const box = doc.createElement('template')
  box.innerHTML = html
  const nodes = [...box.content.childNodes]
  const first = nodes[0]
  if (opensPre && first?.nodeType === 3 && first.data.startsWith('\n')) {
    first.data = first.data.slice(1)
    if (first.data === '') nodes.shift()
  }
  return nodes
}

// A growing block as shown: its element, its runs, how many of its final parts are shown, and
// what is shown after them (each part with its nodes, and the view of a growing part).
function showGrowing(doc, block) {
  const { el, holder } = growingElement(doc, block)
  const view = { el, holder, runs: [holder], final: 0, after: [] }
  updateGrowing(doc, view, block)
  return view
}

// Keeps what is shown of the block as long as it matches the block (the final parts shown,
// then each part shown after them while it is the same), removes the rest and adds what is
// new. The last part shown may have grown at its end (a line that a line feed or a <br> now
// ends): what it gained is added after its nodes. Parts that became final are no longer
// followed.
function updateGrowing(doc, view, block) {
  const { parts, tail } = block
  const total = parts.length + tail.length
  const partAt = (k) => (k < parts.length ? parts[k] : tail[k - parts.length])
  let k = view.final
  let kept = 0
  for (; k < total && kept < view.after.length; k += 1, kept += 1) {
    const shownPart = view.after[kept]
    const part = partAt(k)
    if (shownPart.part === part) {
      if (shownPart.view) updateGrowing(doc, shownPart.view, part)
    } else if (kept === view.after.length - 1 && typeof part === 'string' && typeof shownPart.part === 'string' && part.startsWith(shownPart.part)) {
      extendPart(doc, view, k, shownPart, part)
    } else {
      break
    }
  }
  for (const { nodes } of view.after.splice(kept)) for (const node of nodes) node.remove()
  for (const run of view.runs.splice(Math.max(1, Math.ceil(k / runSize)))) run.remove()
  for (; k < total; k += 1) view.after.push(showPart(doc, view, k, partAt(k)))
  view.after.splice(0, parts.length - view.final)
  view.final = parts.length
}

const opensPre = (view, k, shownNodes) => k === 0 && shownNodes === 0 && view.holder.tagName === 'PRE'

function runOf(doc, view, k) {
  const at = Math.floor(k / runSize)
  while (view.runs.length <= at) {
    const run = doc.createElement('span')
    run.className = runClass
    view.holder.append(run)
    view.runs.push(run)
  }
  return view.runs[at]
}

function showPart(doc, view, k, part) {
  const run = runOf(doc, view, k)
  if (typeof part === 'string') {
    const nodes = partNodes(doc, part, opensPre(view, k, 0))
    run.append(...nodes)
    return { part, nodes, view: null }
  }
  const inner = showGrowing(doc, part)
  run.append(inner.el)
  return { part, nodes: [inner.el], view: inner }
}

// The last part shown, grown at its end: its nodes stay, and what it gained follows them.
function extendPart(doc, view, k, shownPart, part) {
  const more = partNodes(doc, part.slice(shownPart.part.length), opensPre(view, k, shownPart.nodes.length))
  const last = shownPart.nodes.at(-1)
  if (last) last.after(...more)
  else runOf(doc, view, k).append(...more)
  shownPart.part = part
  shownPart.nodes.push(...more)
}

function showBlock(doc, block) {
  if (typeof block === 'string') return { el: parseBlock(doc, block), growing: null }
  const growing = showGrowing(doc, block)
  return { el: growing.el, growing }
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
  if (!shown.has(body)) shown.set(body, { els: [], blocks: [], growing: [], groups: [], caret: null })
  const view = shown.get(body)
  const { els, groups, growing } = view
  const withCaret = rendered.at(-1) === caret
  const blocks = withCaret ? rendered.slice(0, -1) : rendered
  const caretBlock = view.caret && isGroupOf(body, view.caret.parentElement) ? 1 : 0
  const foreign = elementCount(body, groups) > els.length + caretBlock ? foreignElements(body, foreignClass) : []
  blocks.forEach((block, i) => {
    if (view.blocks[i] === block) {
      if (growing[i]) updateGrowing(doc, growing[i], block)
      return
    }
    const fresh = showBlock(doc, block)
    if (els[i]) els[i].replaceWith(fresh.el)
    else groupFor(body, groups, i).append(fresh.el)
    els[i] = fresh.el
    growing[i] = fresh.growing
    view.blocks[i] = block
  })
  for (const el of els.splice(blocks.length)) el.remove()
  view.blocks.length = blocks.length
  growing.length = blocks.length
  const caretInParagraph = withCaret && els.at(-1)?.tagName === 'P'
  const used = blocks.length + (withCaret && !caretInParagraph ? 1 : 0)
  for (const group of groups.splice(Math.ceil(used / groupSize))) group.remove()
  // In a paragraph, the caret ends its last run.
  const paragraphEnd = () => growing.at(-1)?.runs.at(-1) ?? els.at(-1)
  placeCaret(body, view, !withCaret ? null : caretInParagraph ? paragraphEnd() : groupFor(body, groups, blocks.length))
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
