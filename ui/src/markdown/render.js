// The renderer of the small Markdown dialect the service writes answers in: fenced code with
// a keyword highlighter, "mermaid" diagrams, paragraphs, three levels of headings, the
// service's section markers, nested lists, bold and inline code, and a caret while streaming.
// Pure functions; every matcher is linear in its line. A caller that renders a growing text
// hands in a memo (createRenderMemo), so that each render takes the finished blocks from the
// one before and works only on the rest. The output holds only p, br, strong,
// code, ul, ol, li, div, span, pre and img, with only class, start and a diagram's src.
import { isBlank, isWhiteSpaceUnit, skipWhiteSpace, trim } from '../state/chars.js'
import { locale, t } from '../state/i18n.js'
import { isDiagramImage } from './diagram.js'
import { escapeHtml } from './escape.js'
import { highlightCode } from './highlight.js'
import { renderInline } from './inline.js'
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
  const known = memo?.complexity ?? false
  const from = memo ? Math.max(0, memo.raw.length - complexityMarker.length + 1) : 0
  return known || markdown.includes(complexityMarker, from) ? 'section.solution' : 'section.detailed'
}

// A code part: the language line before its first line feed and the code after it.
function readCodePart(part) {
  const lf = part.indexOf('\n')
  if (lf < 0) return { language: part, code: '' }
  return { language: trim(part.slice(0, lf)), code: part.slice(lf + 1) }
}

const withoutTrailingLf = (text) => (text.endsWith('\n') ? text.slice(0, -1) : text)

// Parts alternate text and code; a code part is closed unless it is the last part.
function fencedParts(markdown) {
  const parts = markdown.split(fence)
  return parts.map((text, i) => ({ text, code: i % 2 === 1, closed: i < parts.length - 1, last: i === parts.length - 1 }))
}

function diagramSourceOf(part) {
  if (!part.code || !part.closed) return null
  const { language, code } = readCodePart(part.text)
  return language === 'mermaid' ? withoutTrailingLf(code) : null
}

function sourcesOf(text) {
  const sources = []
  for (const part of fencedParts(text)) {
    const source = diagramSourceOf(part)
    if (source != null && !isBlank(source)) sources.push(source)
  }
  return sources
}

// The sources of every closed "mermaid" fence in order, duplicates included, blank ones left
// out. With the memo of the renders of a growing text, only what follows its settled part is read.
export function collectDiagramSources(markdown, memo = null) {
  if (memo && markdown.startsWith(memo.raw)) return memo.sources.concat(sourcesOf(normalizeLineEnds(markdown.slice(memo.raw.length))))
  return sourcesOf(normalizeLineEnds(markdown))
}

// A blank diagram is never requested, so it would wait for ever.
const diagramState = (source, lookup) => (isBlank(source) ? { status: 'error' } : (lookup?.(source) ?? { status: 'pending' }))
const sameDiagram = (a, b) => a === b || (a?.status === b?.status && a?.src === b?.src)

// What the renders of one growing text (an answer as it streams) carry from one to the next:
// the raw text up to the last point that text appended later cannot change the rendering
// before, and what lies before that point — its blocks, its diagrams with the state each
// was drawn in, their sources. Such a point follows a run of blank lines in a text part (the
// blocks before it are finished: nothing reaches across a blank line), or a closing fence.
// Only the section titles reach further (a later "===COMPLEXITY===" retitles DETAILED), and
// the texts follow the interface language: a change of either starts afresh.
export function createRenderMemo() {
  return { raw: '', blocks: [], diagrams: [], sources: [], partHasBlocks: false, complexity: false, sectionKey: null, locale: null }
}

function resetMemo(memo) {
  Object.assign(memo, createRenderMemo())
}

// The rendered answer as its top-level blocks, in order; joined, they are the answer's HTML.
// Given a memo, the settled part of an earlier render of a text this one begins with is
// taken from it, and only the rest is rendered; the blocks are the same either way.
export function renderAnswerBlocks(markdown, streaming = false, lookup = null, mode = '', memo = null) {
  if (!memo) return renderFrom(normalizeLineEnds(markdown), { streaming, lookup, sectionKey: defaultSectionKey(markdown, mode) }).blocks
  if (!markdown.startsWith(memo.raw)) resetMemo(memo)
  const sectionKey = defaultSectionKey(markdown, mode, memo)
  if (sectionKey !== memo.sectionKey || locale.value !== memo.locale) {
    resetMemo(memo)
    Object.assign(memo, { sectionKey, locale: locale.value })
  }
  for (const d of memo.diagrams) {
    const state = diagramState(d.source, lookup)
    if (!sameDiagram(state, d.state)) memo.blocks[d.index] = renderDiagramBlock(state)
    d.state = state
  }
  const raw = markdown.slice(memo.raw.length)
  const rest = renderFrom(normalizeLineEnds(raw), { streaming, lookup, sectionKey, partHasBlocks: memo.partHasBlocks })
  const blocks = memo.blocks.concat(rest.blocks)
  if (rest.settled) settle(memo, markdown, raw, rest)
  return blocks
}

// Moves the memo's settled point on to the last one the rest of the text reached.
function settle(memo, markdown, raw, rest) {
  const { at, blocks, diagrams, sources, partHasBlocks } = rest.settled
  const end = rawOffset(raw, at)
  // A carriage return at the very end may still be followed by the line feed of its pair.
  if (end === raw.length && raw.endsWith('\r')) return
  const base = memo.blocks.length
  for (let i = 0; i < blocks; i += 1) memo.blocks.push(rest.blocks[i])
  for (const d of rest.diagrams.slice(0, diagrams)) memo.diagrams.push({ ...d, index: base + d.index })
  for (const s of rest.sources.slice(0, sources)) memo.sources.push(s)
  const from = Math.max(0, memo.raw.length - complexityMarker.length + 1)
  memo.raw = markdown.slice(0, memo.raw.length + end)
  memo.complexity ||= memo.raw.includes(complexityMarker, from)
  memo.partHasBlocks = partHasBlocks
}

// Where a point `at` of the normalized text lies in the raw one: each CR LF pair was one LF.
function rawOffset(raw, at) {
  if (!raw.includes('\r')) return at
  let r = 0
  for (let n = 0; n < at; n += 1) r += raw.charCodeAt(r) === 0x0d && raw.charCodeAt(r + 1) === 0x0a ? 2 : 1
  return r
}

// Renders a normalized text that begins in a text part; `partHasBlocks` tells whether that
// part already rendered blocks before the text (its caret depends on it). Gives the blocks,
// the diagrams among them, the diagram sources, and the last settled point with how much of
// each lies before it.
function renderFrom(text, { streaming, lookup, sectionKey, partHasBlocks = false }) {
  const blocks = []
  const diagrams = []
  const sources = []
  let settled = null
  const settleAt = (at, hasBlocks) => {
    settled = { at, blocks: blocks.length, diagrams: diagrams.length, sources: sources.length, partHasBlocks: hasBlocks }
  }
  let at = 0
  for (const part of fencedParts(text)) {
    if (!part.code) {
      renderTextPart(part.text, streaming && part.last, sectionKey, blocks, { offset: at, hasBlocks: at === 0 && partHasBlocks, settleAt })
    } else {
      const source = diagramSourceOf(part)
      if (source != null) {
        const state = diagramState(source, lookup)
        diagrams.push({ index: blocks.length, source, state })
        if (!isBlank(source)) sources.push(source)
        blocks.push(renderDiagramBlock(state))
      } else {
        const { language, code } = readCodePart(part.text)
        if (!isBlank(code) || (part.last && streaming)) blocks.push(renderCodeBlock(language || 'code', withoutTrailingLf(code)))
      }
      if (part.closed) settleAt(at + part.text.length + fence.length, false)
    }
    at += part.text.length + fence.length
  }
  return { blocks, diagrams, sources, settled }
}

export function renderAnswerMarkdown(markdown, streaming = false, lookup = null, mode = '') {
  return renderAnswerBlocks(markdown, streaming, lookup, mode).join('')
}

// Blocks are separated by runs of two or more line feeds; a blank block renders nothing.
// After each run the blocks before it are finished (`settleAt` with the point after the run,
// `offset` being where the part begins, and whether the part has rendered blocks so far).
export function renderTextPart(text, withCaret, sectionKey, out, { offset = 0, hasBlocks = false, settleAt = () => {} } = {}) {
  const before = out.length
  let from = 0
  for (;;) {
    const gap = text.indexOf('\n\n', from)
    const block = text.slice(from, gap < 0 ? text.length : gap)
    if (!isBlank(block)) renderBlock(block, sectionKey, out)
    if (gap < 0) break
    from = gap + 2
    while (text.charCodeAt(from) === 0x0a) from += 1
    settleAt(offset + from, hasBlocks || out.length > before)
  }
  if (withCaret && (hasBlocks || out.length > before)) out.push(caret)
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

export function renderBlock(block, sectionKey, out) {
  let items = []
  let paragraph = []
  const flushParagraph = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(renderInline).join('<br>')}</p>`)
    paragraph = []
  }
  const flushList = () => {
    if (items.length) out.push(...renderList(items))
    items = []
  }
  const head = (cls, inner) => {
    flushParagraph()
    flushList()
    out.push(`<p class="${cls}">${renderInline(inner)}</p>`)
  }
  for (const raw of block.split('\n')) {
    const line = raw.replaceAll('\t', '  ')
    if (isBlank(line)) continue
    const indent = skipWhiteSpace(line)
    const s = line.slice(indent)
    const heading = matchHeading(s)
    if (heading) {
      head(`answer-head answer-head--h${heading.level}`, heading.title)
      continue
    }
    const marker = sectionMarkerName(s)
    if (marker != null) {
      head('answer-head', sectionTitle(marker, sectionKey))
      continue
    }
    const item = matchBullet(s) ?? matchNumbered(s)
    if (item) {
      flushParagraph()
      items.push({ indent, ...item })
      continue
    }
    if (items.length && indent > items[items.length - 1].indent) {
      items[items.length - 1].text += ` ${s}`
      continue
    }
    flushList()
    paragraph.push(s)
  }
  flushParagraph()
  flushList()
}

export function sectionTitle(name, sectionKey) {
  const lower = trim(name).toLowerCase()
  const key = lower === 'detailed' ? sectionKey : `section.${lower}`
  const text = t(key)
  return text === key ? name : text
}

// Each list that begins at an item shallower than the one before follows as its own list.
export function renderList(items) {
  const lists = []
  let i = 0
  while (i < items.length) {
    const [html, next] = renderListLevel(items, i, items[i].indent)
    lists.push(html)
    i = next
  }
  return lists
}

// One level from items[start]: its HTML and the index of the first item it did not use.
export function renderListLevel(items, start, indent) {
  const first = items[start]
  const tag = first.ordered ? 'ol' : 'ul'
  const numbered = first.ordered && (first.num.length > 1 || first.num > '1')
  let html = numbered ? `<ol start="${first.num}">` : `<${tag}>`
  let i = start
  while (i < items.length && items[i].indent >= indent) {
    if (items[i].indent > indent) {
      const [nested, next] = renderListLevel(items, i, items[i].indent)
      html += nested
      i = next
      continue
    }
    html += `<li>${renderInline(items[i].text)}`
    i += 1
    if (i < items.length && items[i].indent > indent) {
      const [nested, next] = renderListLevel(items, i, items[i].indent)
      html += nested
      i = next
    }
    html += '</li>'
  }
  return [`${html}</${tag}>`, i]
}

export function renderCodeBlock(language, code) {
  return `<div class="codeblock"><div class="codeblock__head"><span class="codeblock__lang">${escapeHtml(language)}</span></div><pre>${highlightCode(code)}</pre></div>`
}

const note = (key) => `<div class="diagram diagram--note">${t(key)}</div>`

export function renderDiagramBlock(state) {
  if (state?.status === 'ok') return isDiagramImage(state.src) ? `<div class="diagram"><img src="${state.src}"></div>` : note('answer.diagramError')
  return state?.status === 'error' ? note('answer.diagramError') : note('answer.diagramLoading')
}
