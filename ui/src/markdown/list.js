// A list read item by item. Its levels nest by indentation: an item deeper than the level it
// follows opens a level inside the open item (or directly inside the level when that level's
// item was closed by a deeper level that ended), one at the level's indent is the next item,
// and one shallower than the level ends it. The levels open at the moment form a stack, the
// list's own level at the bottom; each level is a growing block whose parts are its closed
// items and levels, so a long list adds its items as they arrive. The first item of a level
// decides its kind, and a list's bullets and indent follow the direction of its own text.
import { growingBlock } from './growing.js'
import { renderInline } from './inline.js'

const isNumbered = (item) => item.ordered && (item.num.length > 1 || item.num > '1')
const openTag = (item) => (isNumbered(item) ? `<ol dir="auto" start="${item.num}">` : `<${item.ordered ? 'ol' : 'ul'} dir="auto">`)
const closeTag = (item) => (item.ordered ? '</ol>' : '</ul>')
const itemHtml = (text, nested = '') => `<li>${renderInline(text)}${nested}</li>`
// A list of the one item, as a line still arriving would begin it.
export const oneItemList = (item) => openTag(item) + itemHtml(item.text) + closeTag(item)

// `item` is the level's open item: its text (continuation lines are added to the newest item)
// and, once a deeper level opened inside it, its element as a growing block.
const newLevel = (item, inItem) => ({ indent: item.indent, block: growingBlock(openTag(item), closeTag(item)), item: { text: item.text, li: null }, inItem })

export const createList = (item) => ({ levels: [newLevel(item, false)] })

// The indent a line must pass to continue the newest item.
export const newestIndent = (list) => list.levels.at(-1).indent

export function continueItem(list, text) {
  list.levels.at(-1).item.text += ` ${text}`
}

function closeItem(level) {
  if (!level.item) return
  const { li, text } = level.item
  if (li) li.tail = []
  level.block.parts.push(li ?? itemHtml(text))
  level.item = null
}

// Closes the deepest level; gives the list's block when that was the list's own level.
function closeLevel(levels) {
  const done = levels.pop()
  closeItem(done)
  done.block.tail = []
  const parent = levels.at(-1)
  if (!parent) return done.block
  if (done.inItem) {
    parent.item.li.parts.push(done.block)
    closeItem(parent)
  } else {
    parent.block.parts.push(done.block)
  }
  return null
}

// Adds an item. An item shallower than the list's own level ends the list and begins another
// in its place: the ended list's block is given back then.
export function addItem(list, item) {
  const { levels } = list
  let ended = null
  while (levels.length && item.indent < levels.at(-1).indent) ended = closeLevel(levels)
  const top = levels.at(-1)
  if (!top) {
    levels.push(newLevel(item, false))
  } else if (item.indent === top.indent) {
    closeItem(top)
    top.item = { text: item.text, li: null }
  } else if (top.item) {
    top.item.li = growingBlock(`<li>${renderInline(top.item.text)}`, '</li>')
    levels.push(newLevel(item, true))
  } else {
    levels.push(newLevel(item, false))
  }
  return ended
}

// Ends the list; gives its block.
export function endList(list) {
  let block = null
  while (list.levels.length) block = closeLevel(list.levels)
  return block
}

// The list as it stands, with its open items as if it ended here, and what a line not yet
// finished would add: `continuation`, text for the newest item, or `item`, a further item.
// Gives the top-level blocks: the list's, and another list's when the item begins one.
export function renderOpenList(list, { continuation = null, item = null } = {}) {
  const { levels } = list
  const top = levels.length - 1
  const topText = continuation == null ? levels[top].item.text : `${levels[top].item.text} ${continuation}`
  levels.forEach((level, k) => {
    if (level.item?.li) {
      level.item.li.tail = [levels[k + 1].block]
      level.block.tail = [level.item.li]
    } else if (level.item) {
      level.block.tail = [itemHtml(k === top ? topText : level.item.text)]
    } else {
      level.block.tail = [levels[k + 1].block]
    }
  })
  if (!item) return [levels[0].block]
  let k = top
  while (k >= 0 && item.indent < levels[k].indent) k -= 1
  if (k < 0) return [levels[0].block, oneItemList(item)]
  const level = levels[k]
  if (item.indent === level.indent) level.block.tail.push(itemHtml(item.text))
  else if (k === top) level.block.tail = [itemHtml(topText, oneItemList(item))]
  else level.block.tail.push(oneItemList(item))
  return [levels[0].block]
}
