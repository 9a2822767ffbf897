// The renderer of the small Markdown dialect the service writes answers in: fenced code with
// a keyword highlighter, "mermaid" diagrams, paragraphs, three levels of headings, the
// service's section markers, nested lists, bold and inline code, and a caret while streaming.
// The text is read once from left to right, line by line and fence by fence, into a memo of
// what is finished; every matcher is linear in its line. A render reads what the memo has not
// read yet and adds the unfinished end (the line still arriving, the open paragraph, list or
// code block). A caller that renders a growing text keeps the memo (createRenderMemo) from one
// render to the next, so that each render reads only what arrived; the open paragraph, list
// and code block are growing blocks (growing.js) that add their lines and items. The output
// holds only p, br, strong, code, ul, ol, li, div, span, pre and img, with only class, start,
// a list's dir and a diagram's src.
import { isBlank, isWhiteSpaceUnit, skipWhiteSpace, trim } from '../state/chars.js'
import { locale, t } from '../state/i18n.js'
import { isDiagramImage } from './diagram.js'
import { escapeHtml } from './escape.js'
import { blockHtml, growingBlock } from './growing.js'
import { highlightLine } from './highlight.js'
import { renderInline } from './inline.js'
import { addItem, continueItem, createList, endList, newestIndent, oneItemList, renderOpenList } from './list.js'
import { sectionMarkerName } from './marker.js'

const sectionByMode = {
  solve: 'section.solution',
  fix: 'section.fixed',
  trace: 'section.trace',
  design: 'section.architecture',
}

const fence = '```'
const caret = '<span class="caret"></span>'

// A carriage return, alone or before a line feed, ends a line like a line feed.
export const normalizeLineEnds = (text) => text.replace(/\r\n?/g, '\n')

const complexityMarker = '===COMPLEXITY==='

// The marker holds no line end, so the raw text holds it wherever the normalized one does;
// a memo's text is known to hold it or is searched only where a match could end after it.
function defaultSectionKey(markdown, mode, memo) {
  if (Object.hasOwn(sectionByMode, mode)) return sectionByMode[mode]
  const from = Math.max(0, memo.raw.length - complexityMarker.length + 1)
  return memo.complexity || markdown.includes(complexityMarker, from) ? 'section.solution' : 'section.detailed'
}

// A code part: the language line before its first line feed and the code after it.
function readCodePart(part) {
  const lf = part.indexOf('\n')
  if (lf < 0) return { language: part, code: '' }
  return { language: trim(part.slice(0, lf)), code: part.slice(lf + 1) }
}

const withoutTrailingLf = (text) => (text.endsWith('\n') ? text.slice(0, -1) : text)

// The diagram source of a closed code part, or null when it is no "mermaid" fence.
function diagramSource(partText) {
  const { language, code } = readCodePart(partText)
  return language === 'mermaid' ? withoutTrailingLf(code) : null
}

// The sources of the closed "mermaid" fences of a text whose parts alternate text and code
// from its start, the first one code when `startsInCode`; the last part is open.
function sourcesOf(text, startsInCode = false) {
  const sources = []
  const parts = text.split(fence)
  const first = startsInCode ? 0 : 1
  for (let i = first; i < parts.length - 1; i += 2) {
    const source = diagramSource(parts[i])
    if (source != null && !isBlank(source)) sources.push(source)
  }
  return sources
}

// The sources of every closed "mermaid" fence in order, duplicates included, blank ones left
// out. With the memo of the renders of a growing text, only what it has not read is read.
export function collectDiagramSources(markdown, memo = null) {
  if (!memo || !markdown.startsWith(memo.raw)) return sourcesOf(normalizeLineEnds(markdown))
  const text = normalizeLineEnds(unreadRaw(memo, markdown))
  const close = text.indexOf(fence)
  if (close < 0) return memo.sources.slice()
  const { part } = memo
  const sources = memo.sources.slice()
  // The open part closes in the text: a code part's language line is in it until read.
  if (part.code) {
    const code = text.slice(0, close)
    const source = part.language == null ? diagramSource(code) : part.source == null ? null : withoutTrailingLf(part.source + code)
    if (source != null && !isBlank(source)) sources.push(source)
  }
  return sources.concat(sourcesOf(text.slice(close + fence.length), !part.code))
}

// A blank diagram is never requested, so it would wait for ever.
const diagramState = (source, lookup) => (isBlank(source) ? { status: 'error' } : (lookup?.(source) ?? { status: 'pending' }))
const sameDiagram = (a, b) => a === b || (a?.status === b?.status && a?.src === b?.src)

// What the renders of one growing text (an answer as it streams) carry from one to the next:
// the raw text read so far (whole lines, and parts up to a fence), the blocks finished in it,
// its diagrams with the state each was drawn in, their sources, the section markers named
// DETAILED, and the part being read with its open paragraph, list or code block. Only the
// section titles reach back: a later "===COMPLEXITY===" (or another task mode) retitles the
// DETAILED markers. The texts follow the interface language: a change starts afresh.
export function createRenderMemo() {
  return { raw: '', afterCr: false, blocks: [], diagrams: [], sources: [], detailed: [], complexity: false, sectionKey: null, locale: null, part: textPart() }
}

function resetMemo(memo) {
  Object.assign(memo, createRenderMemo())
}

// The raw text after what the memo has read. A carriage return that ended the text read may
// be the first half of a CR LF pair: its line feed was read with it.
function unreadRaw(memo, markdown) {
  const raw = markdown.slice(memo.raw.length)
  return memo.afterCr && raw.startsWith('\n') ? raw.slice(1) : raw
}

// The rendered answer as its top-level blocks, in order: HTML text, or growing blocks
// (blockHtml gives their HTML). Given a memo, what an earlier render of a text this one
// begins with has read is taken from it, and only the rest is read; the blocks are the same
// either way.
export function renderAnswerBlocks(markdown, streaming = false, lookup = null, mode = '', memo = null) {
  memo ??= createRenderMemo()
  if (!markdown.startsWith(memo.raw)) resetMemo(memo)
  if (locale.value !== memo.locale) {
    resetMemo(memo)
    memo.locale = locale.value
  }
  const sectionKey = defaultSectionKey(markdown, mode, memo)
  if (sectionKey !== memo.sectionKey) {
    for (const d of memo.detailed) memo.blocks[d.index] = markerHead(d.name, sectionKey)
    memo.sectionKey = sectionKey
  }
  for (const d of memo.diagrams) {
    const state = diagramState(d.source, lookup)
    if (!sameDiagram(state, d.state)) memo.blocks[d.index] = renderDiagramBlock(state)
    d.state = state
  }
  const start = memo.raw.length
  const raw = unreadRaw(memo, markdown)
  const text = normalizeLineEnds(raw)
  const read = readText(memo, text, { sectionKey, lookup })
  const end = markdown.length - raw.length + rawOffset(raw, read)
  if (end > start) memo.afterCr = markdown.charCodeAt(end - 1) === 0x0d
  memo.raw = markdown.slice(0, end)
  memo.complexity ||= memo.raw.includes(complexityMarker, Math.max(0, start - complexityMarker.length + 1))
  return memo.blocks.concat(openBlocks(memo.part, text.slice(read), streaming, sectionKey))
}

export function renderAnswerMarkdown(markdown, streaming = false, lookup = null, mode = '') {
  return renderAnswerBlocks(markdown, streaming, lookup, mode).map(blockHtml).join('')
}

// Where a point `at` of the normalized text lies in the raw one: each CR LF pair was one LF.
function rawOffset(raw, at) {
  if (!raw.includes('\r')) return at
  let r = 0
  for (let n = 0; n < at; n += 1) r += raw.charCodeAt(r) === 0x0d && raw.charCodeAt(r + 1) === 0x0a ? 2 : 1
  return r
}

// ---- reading: what is finished goes into the memo ----

// A text part: its open paragraph or list (never both) and how many blocks it finished (the
// caret shows only after a block). A code part: its language once its line is read, its
// block, its newest line (its line feed is dropped when nothing follows it), whether all of
// it is blank, and a diagram's source so far.
const textPart = () => ({ code: false, paragraph: null, list: null, finished: 0 })
const codePart = () => ({ code: true, language: null, block: null, newest: null, blank: true, source: null })

// Reads the normalized text as far as it is finished: whole lines, and each part up to its
// fence (a fence may stand inside a line). Gives the length read; what is left is one
// unfinished line without a fence.
function readText(memo, text, context) {
  let at = 0
  let fenceAt = -1
  for (;;) {
    if (fenceAt !== Infinity && fenceAt < at) {
      const found = text.indexOf(fence, at)
      fenceAt = found < 0 ? Infinity : found
    }
    const lf = text.indexOf('\n', at)
    if (fenceAt !== Infinity && (lf < 0 || fenceAt < lf)) {
      endPart(memo, text.slice(at, fenceAt), context)
      at = fenceAt + fence.length
      continue
    }
    if (lf < 0) return at
    readLine(memo, text.slice(at, lf), context)
    at = lf + 1
  }
}

function readLine(memo, line, context) {
  if (memo.part.code) readCodeLine(memo.part, line)
  else readTextLine(memo, line, context.sectionKey)
}

// A fence ends the part, its last line before it.
function endPart(memo, line, context) {
  const { part } = memo
  if (part.code) {
    closeCode(memo, line, context.lookup)
    memo.part = textPart()
    return
  }
  readTextLine(memo, line, context.sectionKey)
  endTextBlock(memo)
  memo.part = codePart()
}

function finishBlock(memo, block) {
  memo.blocks.push(block)
  memo.part.finished += 1
}

// Line tests on a line's stripped form (its leading white space removed).
function matchHeading(s) {
  let hashes = 0
  while (hashes < s.length && s.charCodeAt(hashes) === 0x23) hashes += 1
  if (hashes < 1 || hashes > 6 || !isWhiteSpaceUnit(s.charCodeAt(hashes))) return null
  return { level: Math.min(hashes, 3), title: s.slice(skipWhiteSpace(s, hashes)) }
}

function matchBullet(s) {
  const c = s[0]
  if ((c !== '-' && c !== '*' && c !== '+') || !isWhiteSpaceUnit(s.charCodeAt(1))) return null
  return { ordered: false, text: s.slice(skipWhiteSpace(s, 1)) }
}

const isDigitUnit = (c) => c >= 0x30 && c <= 0x39

function matchNumbered(s) {
  let digits = 0
  while (digits < s.length && isDigitUnit(s.charCodeAt(digits))) digits += 1
  if (digits < 1 || (s[digits] !== '.' && s[digits] !== ')') || !isWhiteSpaceUnit(s.charCodeAt(digits + 1))) return null
  // The number as decimal digits without leading zeros: exact however long it is.
  const num = s.slice(0, digits).replace(/^0+/, '')
  return { ordered: true, num, text: s.slice(skipWhiteSpace(s, digits + 1)) }
}

const markerHead = (name, sectionKey) => `<p class="answer-head">${renderInline(sectionTitle(name, sectionKey))}</p>`
const namesDetailed = (name) => trim(name).toLowerCase() === 'detailed'

// What a line of a text part is: null for a blank one (it ends nothing), else a heading or
// section marker as its HTML (with the marker's name when it is DETAILED, whose title follows
// the section key), a list item, or text with its indent.
function textLineOf(line, sectionKey) {
  const tabbed = line.replaceAll('\t', '  ')
  if (isBlank(tabbed)) return null
  const indent = skipWhiteSpace(tabbed)
  const s = tabbed.slice(indent)
  const heading = matchHeading(s)
  if (heading) return { head: `<p class="answer-head answer-head--h${heading.level}">${renderInline(heading.title)}</p>` }
  const marker = sectionMarkerName(s)
  if (marker != null) return { head: markerHead(marker, sectionKey), detailed: namesDetailed(marker) ? marker : null }
  const item = matchBullet(s) ?? matchNumbered(s)
  if (item) return { item: { indent, ...item } }
  return { indent, text: s }
}

// An empty line (a run of line feeds) ends the block: nothing reaches across it. A list ends
// at a heading or marker and at a line that is neither an item nor deeper than the newest
// item; a paragraph ends at any item, heading or marker.
function readTextLine(memo, line, sectionKey) {
  const { part } = memo
  if (line === '') return endTextBlock(memo)
  const read = textLineOf(line, sectionKey)
  if (!read) return
  if (read.head) {
    endTextBlock(memo)
    if (read.detailed != null) memo.detailed.push({ index: memo.blocks.length, name: read.detailed })
    return finishBlock(memo, read.head)
  }
  if (read.item) {
    closeParagraph(memo)
    if (!part.list) return void (part.list = createList(read.item))
    const ended = addItem(part.list, read.item)
    if (ended) finishBlock(memo, ended)
    return
  }
  if (part.list && read.indent > newestIndent(part.list)) return continueItem(part.list, read.text)
  closeList(memo)
  addParagraphLine((part.paragraph ??= createParagraph()), read.text)
}

function endTextBlock(memo) {
  closeParagraph(memo)
  closeList(memo)
}

function closeList(memo) {
  const { part } = memo
  if (!part.list) return
  finishBlock(memo, endList(part.list))
  part.list = null
}

// A paragraph: each line through renderInline, joined with <br>. The newest line waits for
// the next to know whether a <br> follows it.
const createParagraph = () => ({ block: growingBlock('<p>', '</p>'), newest: null })

function addParagraphLine(paragraph, text) {
  if (paragraph.newest != null) paragraph.block.parts.push(`${paragraph.newest}<br>`)
  paragraph.newest = renderInline(text)
}

function renderParagraph(paragraph, more = null) {
  paragraph.block.tail = more == null ? [paragraph.newest] : [`${paragraph.newest}<br>`, renderInline(more)]
  return paragraph.block
}

function closeParagraph(memo) {
  const { part } = memo
  if (!part.paragraph) return
  const { block, newest } = part.paragraph
  block.parts.push(newest)
  block.tail = []
  finishBlock(memo, block)
  part.paragraph = null
}

export function sectionTitle(name, sectionKey) {
  const lower = trim(name).toLowerCase()
  const key = namesDetailed(name) ? sectionKey : `section.${lower}`
  const text = t(key)
  return text === key ? name : text
}

// A code part's first line is its language; each further line is highlighted once.
function readCodeLine(part, line) {
  if (part.language == null) {
    part.language = trim(line)
    part.block = growingBlock(codeBlockOpen(part.language || 'code'), codeBlockClose)
    if (part.language === 'mermaid') part.source = ''
    return
  }
  if (part.newest != null) part.block.parts.push(`${part.newest}\n`)
  part.newest = highlightLine(line)
  part.blank &&= isBlank(line)
  if (part.source != null) part.source += `${line}\n`
}

// The code's end after its lines read, `line` being the unfinished one: the newest line read
// is followed by a line feed only when more code follows it.
function codeTail(part, line) {
  if (part.newest == null) return line === '' ? [] : [highlightLine(line)]
  return line === '' ? [part.newest] : [`${part.newest}\n`, highlightLine(line)]
}

// A closed fence: a diagram when its language is "mermaid", else its code block unless the
// code is blank. A part without a line feed is all language and has no code.
function closeCode(memo, line, lookup) {
  const part = memo.part
  if (part.language == null) {
    if (line === 'mermaid') addDiagram(memo, '', lookup)
    return
  }
  if (part.source != null) return addDiagram(memo, withoutTrailingLf(part.source + line), lookup)
  if (part.blank && isBlank(line)) return
  part.block.parts.push(...codeTail(part, line))
  part.block.tail = []
  memo.blocks.push(part.block)
}

function addDiagram(memo, source, lookup) {
  const state = diagramState(source, lookup)
  memo.diagrams.push({ index: memo.blocks.length, source, state })
  if (!isBlank(source)) memo.sources.push(source)
  memo.blocks.push(renderDiagramBlock(state))
}

// ---- the unfinished end ----

// The open part's blocks as if the text ended here, `line` being its unfinished line: an open
// fence shows its code so far (just opened while streaming, an empty block with its language
// so far); a text part ends in the caret while streaming once it has a block.
function openBlocks(part, line, streaming, sectionKey) {
  if (part.code) {
    if (part.language == null) return streaming ? [emptyCodeBlock(trim(line) || 'code')] : []
    if (!streaming && part.blank && isBlank(line)) return []
    part.block.tail = codeTail(part, line)
    return [part.block]
  }
  const blocks = openTextBlocks(part, line, sectionKey)
  if (streaming && (part.finished > 0 || blocks.length > 0)) blocks.push(caret)
  return blocks
}

function openTextBlocks(part, line, sectionKey) {
  const read = line === '' ? null : textLineOf(line, sectionKey)
  const { paragraph, list } = part
  if (read?.item) {
    if (list) return renderOpenList(list, { item: read.item })
    return paragraph ? [renderParagraph(paragraph), oneItemList(read.item)] : [oneItemList(read.item)]
  }
  if (read?.text != null) {
    if (list && read.indent > newestIndent(list)) return renderOpenList(list, { continuation: read.text })
    if (paragraph) return [renderParagraph(paragraph, read.text)]
  }
  const blocks = paragraph ? [renderParagraph(paragraph)] : list ? renderOpenList(list) : []
  if (read?.head) blocks.push(read.head)
  else if (read?.text != null) blocks.push(`<p>${renderInline(read.text)}</p>`)
  return blocks
}

const codeBlockOpen = (language) =>
  `<div class="codeblock"><div class="codeblock__head"><span class="codeblock__lang">${escapeHtml(language)}</span></div><pre>`
const codeBlockClose = '</pre></div>'
// A fence whose language line is still arriving: no code yet.
const emptyCodeBlock = (language) => codeBlockOpen(language) + codeBlockClose

const note = (key) => `<div class="diagram diagram--note">${t(key)}</div>`

export function renderDiagramBlock(state) {
  if (state?.status === 'ok') return isDiagramImage(state.src) ? `<div class="diagram"><img src="${state.src}"></div>` : note('answer.diagramError')
  return state?.status === 'error' ? note('answer.diagramError') : note('answer.diagramLoading')
}
