import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { deferred } from '../support/fake-shell.js'
import { mountView, settle, unmountView } from '../support/mount.js'
import { answerChunk, answerShapes, repeatTo, shapeText } from '../../bench/summary.js'
import { createRenderMemo, renderAnswerBlocks, renderAnswerMarkdown } from '../../src/markdown/render.js'
import { groupSize, patchBlocks, runSize } from '../../src/views/blocks.js'

// Counts the renders of the answer body: the card renders through renderAnswerBlocks. And
// what the renderer renders inside them: every text through renderInline, every code line
// through the highlighter.
vi.mock('../../src/markdown/index.js', async (importOriginal) => {
  const real = await importOriginal()
  return { ...real, renderAnswerBlocks: vi.fn(real.renderAnswerBlocks) }
})
vi.mock('../../src/markdown/inline.js', async (importOriginal) => {
  const real = await importOriginal()
  return { ...real, renderInline: vi.fn(real.renderInline) }
})
vi.mock('../../src/markdown/highlight.js', async (importOriginal) => {
  const real = await importOriginal()
  const spied = Object.entries(real).map(([name, fn]) => [name, typeof fn === 'function' ? vi.fn(fn) : fn])
  return Object.fromEntries(spied)
})

let view
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><text>Схема</text></svg>'

async function load(answers = {}) {
  view = await mountView('AnswerCard', { label: 'answer', answers: { render_diagram: svg, 'window|inner_size': { width: 800, height: 400 }, 'window|scale_factor': 1, ...answers } })
  view.s.setLocale('en')
  view.state.answer.visible = true
  await settle()
  const markdown = await import('../../src/markdown/index.js')
  return markdown.renderAnswerBlocks
}

const q = (sel) => view.el.querySelector(sel)
const caret = '<span class="caret"></span>'
// A body's blocks read group by group and run by run, the caret put back after the paragraph
// it ends: what one render of the whole text gives.
function shownHtml(body) {
  const copy = body.cloneNode(true)
  for (const run of copy.querySelectorAll('.answer__run')) run.replaceWith(...run.childNodes)
  return [...copy.children]
    .map((c) => (c.classList.contains('answer__group') ? c.innerHTML : c.outerHTML))
    .join('')
    .replace(`${caret}</p>`, `</p>${caret}`)
}
const blocksShown = (body) => [...body.querySelectorAll(':scope > .answer__group > *')]
const text = (sel) => q(sel)?.textContent ?? null
const mouse = (el, type, init = {}) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, ...init }))

beforeEach(() => localStorage.clear())
afterEach(() => {
  unmountView(view)
  view = null
})

describe('answer card', () => {
  it('counts the history: arrows, position and the empty layout', async () => {
    await load()
    expect(q('.answer__empty').textContent).toContain('Answers will appear here')
    view.state.answerLog = [1, 2, 3].map((n) => ({ heard: `q${n}`, markdown: `a${n}`, mode: '' }))
    await settle()
    // An empty current answer with history still shows the empty layout.
    expect(q('.answer__empty')).not.toBeNull()
    view.controller.showPrevAnswer()
    await settle()
    expect(text('.answer__nav-num')).toBe('3/4')
    view.state.answerPos = -1
    view.state.answer.markdown = 'now'
    await settle()
    const [prev, next] = view.el.querySelectorAll('.answer__nav-arrow')
    expect(text('.answer__nav-num')).toBe('4/4')
    expect(next.disabled).toBe(true)
    mouse(prev, 'click')
    await settle()
    expect(text('.answer__nav-num')).toBe('3/4')
    expect(text('.answer__heard-quote')).toBe('“q3”')
    view.state.answerPos = 0
    await settle()
    expect(view.el.querySelectorAll('.answer__nav-arrow')[0].disabled).toBe(true)
    expect(text('.answer__nav-num')).toBe('1/4')
  })

  it('shows the screen being solved until text arrives, with the queued thumbnails', async () => {
    await load()
    Object.assign(view.state.answer, { isStreaming: true, screenshot: 'data:image/png;base64,AA==', screenshots: ['data:image/png;base64,AQ=='] })
    await settle()
    expect(text('.answer__screenshot-note').trim()).toBe('Captured screens — solving…')
    expect(q('.answer__shots img').getAttribute('alt')).toBe('1')
    view.state.answer.markdown = ' '
    await settle()
    expect(q('.answer__screenshot')).not.toBeNull()
    view.state.answer.markdown = 'Solution'
    await vi.waitFor(() => expect(q('.answer__screenshot')).toBeNull())
  })

  it('renders once per frame while streaming, and the end at once without the caret', async () => {
    const render = await load()
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] })
    Object.assign(view.state.answer, { isStreaming: true })
    await settle()
    render.mockClear()
    for (let i = 0; i < 200; i += 1) view.state.answer.markdown += `w${i} `
    await settle()
    expect(render).not.toHaveBeenCalled()
    vi.advanceTimersToNextFrame()
    await settle()
    expect(render).toHaveBeenCalledTimes(1)
    expect(shownHtml(q('.answer__body'))).toMatch(/w199 <\/p><span class="caret"><\/span>$/)
    view.state.answer.markdown += 'end'
    view.state.answer.isStreaming = false
    await settle()
    expect(q('.answer__body .caret')).toBeNull()
    expect(q('.answer__body').textContent).toMatch(/w199 end$/)
  })

  it('puts the first text in the document at once while the page is hidden, the rest per frame', async () => {
    const render = await load()
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] })
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true)
    try {
      Object.assign(view.state.answer, { isStreaming: true })
      await settle()
      render.mockClear()
      view.state.answer.markdown += 'first '
      await settle()
      expect(q('.answer__body').textContent).toContain('first')
      view.state.answer.markdown += 'second '
      view.state.answer.markdown += 'third'
      await settle()
      expect(q('.answer__body').textContent).not.toContain('second')
      vi.advanceTimersToNextFrame()
      await settle()
      expect(q('.answer__body').textContent).toContain('third')
      expect(render).toHaveBeenCalledTimes(2)
    } finally {
      hidden.mockRestore()
    }
  })

  it('asks for each diagram once per theme, again after a theme switch or a remount, never for explanations', async () => {
    await load()
    view.state.answer.markdown = 'a\n```mermaid\ngraph A\n```\n```mermaid\ngraph A\n```\n'
    await vi.waitFor(() => expect(view.el.querySelectorAll('.answer__body .diagram img')).toHaveLength(2))
    expect(view.fake.named('render_diagram')).toEqual([{ source: 'graph A', theme: 'dark' }])
    const img = q('.diagram img')
    const bytes = Uint8Array.from(atob(img.getAttribute('src').split(',')[1]), (c) => c.charCodeAt(0))
    expect(new TextDecoder().decode(bytes)).toBe(svg)
    view.state.theme = 'light'
    await settle()
    view.state.theme = 'dark'
    await settle()
    expect(view.fake.named('render_diagram')).toEqual([
      { source: 'graph A', theme: 'dark' },
      { source: 'graph A', theme: 'default' },
    ])
    view.state.explains = [{ term: 'x', markdown: '```mermaid\ngraph B\n```\n', isStreaming: false, error: '' }]
    await settle()
    expect(view.fake.named('render_diagram')).toHaveLength(2)
    view.unmount()
    const { createApp } = await import('vue')
    const { default: Card } = await import('../../src/views/AnswerCard.vue')
    const app = createApp(Card)
    app.mount(view.el)
    view.unmount = () => app.unmount()
    await settle()
    expect(view.fake.named('render_diagram')).toHaveLength(3)
  })

  it('a failed diagram shows the note, and is not asked for again', async () => {
    await load({
      render_diagram: () => {
        throw 'render failed (500 Internal Server Error)'
      },
    })
    view.state.answer.markdown = '```mermaid\ngraph\n```'
    await vi.waitFor(() => expect(text('.diagram--note')).toBe('diagram unavailable'))
    view.state.answer.markdown += '\nmore'
    await settle()
    expect(view.fake.named('render_diagram')).toHaveLength(1)
  })

  it('draws the diagrams of an answer a few at a time, in order, the rest waiting', async () => {
    const held = []
    await load({
      render_diagram: ({ source }) => {
        const d = deferred()
        held.push({ source, ...d })
        return d.promise
      },
    })
    view.state.answer.markdown = Array.from({ length: 500 }, (_, i) => `\`\`\`mermaid\ngraph ${i}\n\`\`\``).join('\n')
    await settle()
    const asked = () => view.fake.named('render_diagram').map((a) => a.source)
    expect(asked()).toEqual(['graph 0', 'graph 1', 'graph 2'])
    expect(view.el.querySelectorAll('.diagram--note')).toHaveLength(500)
    held[1].resolve(svg)
    await settle()
    expect(asked()).toEqual(['graph 0', 'graph 1', 'graph 2', 'graph 3'])
    held[0].reject('render failed')
    held[2].resolve(svg)
    await settle()
    expect(asked().slice(3)).toEqual(['graph 3', 'graph 4', 'graph 5'])
    expect(view.el.querySelectorAll('.diagram img')).toHaveLength(2)
    // Diagrams no longer shown are not asked for; shown again, they are.
    view.state.theme = 'light'
    await settle()
    for (const h of held.slice(3)) h.resolve(svg)
    await settle()
    expect(view.fake.named('render_diagram').slice(6, 9)).toEqual([0, 1, 2].map((i) => ({ source: `graph ${i}`, theme: 'default' })))
  })

  it('shows "diagram unavailable" for a drawn diagram whose image does not decode', async () => {
    await load({ render_diagram: '<svg xmlns="http://www.w3.org/2000/svg"><rect' })
    view.state.answer.markdown = 'a\n```mermaid\ngraph\n```\n'
    await vi.waitFor(() => expect(q('.diagram img')).not.toBeNull())
    q('.diagram img').dispatchEvent(new Event('error'))
    await settle()
    expect(q('.diagram img')).toBeNull()
    expect(text('.diagram--note')).toBe('diagram unavailable')
    view.state.answer.markdown += '\nmore'
    await settle()
    expect(view.fake.named('render_diagram')).toHaveLength(1)
  })

  it.each([
    ['width and height', 'width="0" height="0"'],
    ['a height in pixels', 'width="40" height="0px" viewBox="0 0 40 10"'],
  ])('shows "diagram unavailable" for a diagram drawn at no size: %s', async (_, size) => {
    await load({ render_diagram: `<svg xmlns="http://www.w3.org/2000/svg" ${size}><rect width="10" height="10"/></svg>` })
    view.state.answer.markdown = 'a\n```mermaid\ngraph\n```\n'
    await vi.waitFor(() => expect(text('.diagram--note')).toBe('diagram unavailable'))
    expect(q('.diagram img')).toBeNull()
  })

  function select(node, from, to) {
    const range = document.createRange()
    range.setStart(node, from)
    range.setEnd(node, to)
    const sel = document.getSelection()
    sel.removeAllRanges()
    sel.addRange(range)
    document.dispatchEvent(new Event('selectionchange'))
  }

  it('offers "Show more" for a selection of up to 600 characters in the body only', async () => {
    await load()
    const long = '😀'.repeat(601)
    view.state.answer.markdown = `${long}\n\nsecond`
    await settle()
    const first = q('.answer__body p').firstChild
    select(first, 0, 1200)
    await settle()
    expect(text('.answer__showmore')).toContain('Show more')
    select(first, 0, 1202)
    await settle()
    expect(q('.answer__showmore')).toBeNull()
    select(q('.answer__nav-num').firstChild, 0, 1)
    await settle()
    expect(q('.answer__showmore')).toBeNull()
  })

  // A stream that broke off keeps what came under the notice; a service's text in an
  // explanation shows its controls as marks, a bell and a direction override alike.
  it('a cut answer keeps its text and says so; a failed explanation marks the controls of its text', async () => {
    await load()
    view.fake.fire('answer-open', null)
    view.fake.fire('answer-token', 'first block\n\nsecond block')
    view.fake.fire('answer-error', '#answer-cut')
    await settle()
    expect(text('.answer__error').trim()).toBe('The answer was cut off — ask again.')
    expect(blocksShown(q('.answer__body')).map((b) => b.textContent)).toEqual(['first block', 'second block'])
    expect(q('.answer__streaming')).toBeNull()
    select(blocksShown(q('.answer__body'))[0].firstChild, 0, 5)
    await settle()
    mouse(q('.answer__showmore'), 'click')
    await settle()
    view.fake.fire('explain-token', 'It means')
    view.fake.fire('explain-error', 'Denied\u0007 \u202Eby policy')
    await settle()
    const error = q('.explain .answer__error')
    expect(error.textContent).toBe('DeniedU+0007 U+202Eby policy')
    expect([...error.querySelectorAll('.bidi-mark')].map((m) => m.textContent)).toEqual(['U+0007', 'U+202E'])
    expect(text('.explain__body')).toBe('It means')
  })

  it('opens an explanation under the selected block, keeps it there as the body changes', async () => {
    await load()
    view.state.answer.markdown = 'first block\n\n```mermaid\ngraph\n```\n\nthird block'
    await settle()
    const blocks = () => blocksShown(q('.answer__body'))
    select(blocks()[0].firstChild, 0, 5)
    await settle()
    mouse(q('.answer__showmore'), 'click')
    await settle()
    expect(view.fake.named('explain_selection')).toEqual([{ fragment: 'first', context: view.state.answer.markdown }])
    expect(blocks()[1].className).toBe('explain')
    view.fake.fire('explain-token', 'It means **one**.')
    view.fake.fire('explain-done', '')
    await settle()
    expect(q('.explain .explain__badge').textContent).toBe('More · first')
    expect(shownHtml(q('.explain__body'))).toBe('<p>It means <strong>one</strong>.</p>')
    // The diagram arrives: the explanation stays after the first block.
    await vi.waitFor(() => expect(q('.answer__body .diagram img')).not.toBeNull())
    expect(blocks().map((b) => b.className)).toEqual(['', 'explain', 'diagram', ''])
    // A nested explanation goes into the parent's body.
    select(q('.explain__body p').firstChild, 0, 2)
    await settle()
    mouse(q('.answer__showmore'), 'click')
    await settle()
    expect(view.fake.named('explain_selection').at(-1)).toEqual({ fragment: 'It', context: 'It means **one**.' })
    expect(q('.explain__body > .answer__group > .explain')).not.toBeNull()
    window.dispatchEvent(new Event('kw:explain'))
    await settle()
    expect(view.state.explains).toHaveLength(1)
    expect(q('.explain__body .explain')).toBeNull()
    view.state.answer.isStreaming = true
    await settle()
    expect(view.state.explains).toHaveLength(0)
    expect(q('.explain')).toBeNull()
  })

  it('keeps unchanged blocks as they are while the answer grows', async () => {
    await load()
    Object.assign(view.state.answer, { isStreaming: true, markdown: 'one\n\ntwo' })
    await vi.waitFor(() => expect(blocksShown(q('.answer__body'))).toHaveLength(2))
    const first = q('.answer__body p')
    view.state.answer.markdown += ' more\n\nthree'
    await vi.waitFor(() => expect(q('.answer__body').textContent).toContain('three'))
    expect(q('.answer__body p')).toBe(first)
    const { renderAnswerMarkdown } = await import('../../src/markdown/index.js')
    expect(shownHtml(q('.answer__body'))).toBe(renderAnswerMarkdown(view.state.answer.markdown, true))
  })

  it('shows at every frame of a stream what a whole render shows, diagrams drawn as they arrive', async () => {
    await load()
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] })
    const { renderAnswerMarkdown, svgDataUrl } = await import('../../src/markdown/index.js')
    const drawn = new Set()
    const lookup = (source) => (drawn.has(source) ? { status: 'ok', src: svgDataUrl(svg) } : { status: 'pending' })
    const markdown = '==DETAILED==\n\n- a\n\n```mermaid\ngraph A\n```\n\ntext ```js\nx = 1\n```\n\n===COMPLEXITY===\n\n```mermaid\ngraph B\n```\nend'
    view.state.answer.isStreaming = true
    for (let at = 0; at < markdown.length; at += 7) {
      view.state.answer.markdown = markdown.slice(0, at + 7)
      await settle()
      vi.advanceTimersToNextFrame()
      await settle()
      for (const { source } of view.fake.named('render_diagram')) drawn.add(source)
      expect(shownHtml(q('.answer__body'))).toBe(renderAnswerMarkdown(view.state.answer.markdown, true, lookup))
    }
    expect([...drawn]).toEqual(['graph A', 'graph B'])
  })

  // What one frame of a stream costs: the characters the renderer renders (texts and code
  // lines) and the elements the body gains. Both follow what arrived in the frame, whatever
  // the size of the block it grows, and of the answer before it.
  const lateComplexity = { start: '==DETAILED==\n\n', repeat: answerChunk.replaceAll('===COMPLEXITY===', '== NOTE =='), end: '\n\n===COMPLEXITY===\nO(1)\n' }
  it.each([
    ...Object.entries(answerShapes),
    // The section key changes at the end: only the DETAILED title is rendered again.
    ['a DETAILED section retitled by a late COMPLEXITY', lateComplexity],
  ])('renders and shows at each frame only what arrived: %s', async (_, shape) => {
    await load()
    const { renderInline } = await import('../../src/markdown/inline.js')
    const highlighter = Object.values(await import('../../src/markdown/highlight.js')).filter((fn) => vi.isMockFunction(fn))
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] })
    view.state.answer.isStreaming = true
    await settle()
    const body = q('.answer__body')
    const records = []
    const added = new MutationObserver((found) => records.push(...found))
    added.observe(body, { childList: true, subtree: true })
    const spies = [renderInline, ...highlighter]
    const rendered = () => spies.reduce((sum, spy) => sum + spy.mock.calls.reduce((n, [text]) => n + text.length, 0), 0)
    const tokens = (shapeText(shape, 16 * 1024) + (shape.end ?? '')).match(/[^]{1,60}/g)
    const frames = []
    for (const token of tokens) {
      for (const spy of spies) spy.mockClear()
      view.state.answer.markdown += token
      await settle()
      vi.advanceTimersToNextFrame()
      await settle()
      records.push(...added.takeRecords())
      const elements = records.splice(0).reduce((n, r) => n + [...r.addedNodes].reduce((m, node) => m + (node.nodeType === 1 ? 1 + node.querySelectorAll('*').length : 0), 0), 0)
      frames.push({ chars: rendered(), elements })
    }
    expect(body.textContent).toContain(shape.shows ?? 'Solution')
    // A few lines' worth at most: the line arriving, the one it ended, the open item.
    expect(Math.max(...frames.map((f) => f.chars))).toBeLessThan(1000)
    expect(Math.max(...frames.map((f) => f.elements))).toBeLessThan(60)
  })

  it('resizes from the grip, never below 360 × 160', async () => {
    await load()
    view.state.answer.markdown = 'x'
    await settle()
    q('.answer__grip').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, screenX: 500, screenY: 500 }))
    await settle()
    window.dispatchEvent(new PointerEvent('pointermove', { screenX: -1000, screenY: -1000 }))
    await settle()
    window.dispatchEvent(new PointerEvent('pointermove', { screenX: 520.4, screenY: 530.6 }))
    await settle()
    window.dispatchEvent(new PointerEvent('pointerup', {}))
    window.dispatchEvent(new PointerEvent('pointermove', { screenX: 900, screenY: 900 }))
    await settle()
    expect(view.fake.named('window|set_size')).toEqual([
      { label: 'answer', width: 360, height: 160 },
      { label: 'answer', width: 820, height: 431 },
    ])
  })

  it('opens an explanation under a block past the first group, and keeps it there as the answer grows and shrinks', async () => {
    await load()
    const paragraphs = (n) => Array.from({ length: n }, (_, i) => `block ${i}`).join('\n\n')
    view.state.answer.markdown = paragraphs(groupSize + 8)
    await settle()
    const at = groupSize + 2
    select(blocksShown(q('.answer__body'))[at].firstChild, 0, 5)
    await settle()
    mouse(q('.answer__showmore'), 'click')
    await settle()
    const after = () => {
      const shown = blocksShown(q('.answer__body'))
      return shown[shown.findIndex((b) => b.className === 'explain') - 1]?.textContent
    }
    expect(view.fake.named('explain_selection')).toEqual([{ fragment: 'block', context: view.state.answer.markdown }])
    expect(after()).toBe(`block ${at}`)
    view.state.answer.markdown = paragraphs(3 * groupSize)
    await settle()
    expect(after()).toBe(`block ${at}`)
    // Its block gone with its group: after the last block left.
    view.state.answer.markdown = paragraphs(groupSize - 4)
    await settle()
    expect(after()).toBe(`block ${groupSize - 5}`)
    expect(q('.answer__body .explain .explain__badge').textContent).toBe('More · block')
  })

  it('titles a solve by the mode the overlay sent', async () => {
    await load()
    view.state.answer.markdown = '==DETAILED==\nx'
    view.state.answer.mode = 'fix'
    await settle()
    expect(text('.answer-head')).toBe('Fixed code')
  })
})

describe('answer body by blocks', () => {
  const body = () => document.body.appendChild(document.createElement('div'))
  // HTML as the document writes it back (quotes in text unescaped).
  const parsed = (html) => {
    const box = document.createElement('template')
    box.innerHTML = html
    return box.innerHTML
  }
  afterEach(() => (document.body.innerHTML = ''))

  it('shows at every step of a long stream what one render shows, in full groups of blocks, finished blocks kept', () => {
    const markdown = repeatTo(answerChunk, 9 * 1024)
    const el = body()
    const memo = createRenderMemo()
    let first = null
    for (let at = 0; at < markdown.length; at += 151) {
      const text = markdown.slice(0, at + 151)
      patchBlocks(el, renderAnswerBlocks(text, true, null, '', memo))
      expect(shownHtml(el)).toBe(parsed(renderAnswerMarkdown(text, true)))
      const sizes = [...el.children].map((g) => g.childElementCount)
      expect(sizes.slice(0, -1).every((n) => n === groupSize)).toBe(true)
      expect(sizes.at(-1)).toBeGreaterThan(0)
      first ??= el.querySelector('p')
    }
    expect(el.children.length).toBeGreaterThan(2)
    expect(el.querySelector('p')).toBe(first)
    patchBlocks(el, renderAnswerBlocks(markdown, false))
    expect(shownHtml(el)).toBe(parsed(renderAnswerMarkdown(markdown, false)))
  })

  // One block that grows for the whole stream: at every step what one render shows, the nodes
  // of its first line kept once that line has ended, its lines or items in full runs.
  const partsIn = { PRE: (el) => el.textContent.split('\n').length, P: (el) => el.querySelectorAll('br').length + 1, UL: (el) => el.querySelectorAll(':scope > li, :scope > .answer__run > li').length }
  it.each(['one code block', 'one list', 'one paragraph'])('shows %s as it grows as one render shows it, in runs, its first line kept', (shape) => {
    const markdown = shapeText(answerShapes[shape], 9 * 1024)
    const el = body()
    const memo = createRenderMemo()
    const firstText = () => document.createTreeWalker(el, NodeFilter.SHOW_TEXT).nextNode()
    let first = null
    for (let at = 0; at < markdown.length; at += 37) {
      const text = markdown.slice(0, at + 37)
      patchBlocks(el, renderAnswerBlocks(text, true, null, '', memo))
      expect(shownHtml(el)).toBe(parsed(renderAnswerMarkdown(text, true)))
      if (at > 400) first ??= firstText()
    }
    expect(firstText()).toBe(first)
    const holder = el.querySelector('pre, p, ul')
    expect(holder.querySelectorAll(':scope > .answer__run')).toHaveLength(Math.ceil(partsIn[holder.tagName](holder) / runSize) - 1)
    expect(holder.querySelectorAll(':scope > .answer__run').length).toBeGreaterThan(2)
    patchBlocks(el, renderAnswerBlocks(markdown, false, null, '', memo))
    expect(shownHtml(el)).toBe(parsed(renderAnswerMarkdown(markdown, false)))
  })

  const code = '<div class="codeblock"><div class="codeblock__head"><span class="codeblock__lang">py</span></div><pre>x</pre></div>'
  it.each([
    ['a paragraph', ['<p>a<br>b </p>'], 'P'],
    ['a heading', ['<p class="answer-head answer-head--h2">T</p>'], 'P'],
    ['a list', ['<p>a</p>', '<ul><li>x</li></ul>'], 'DIV'],
    ['a code block', [code], 'DIV'],
    ['a list that fills its group', Array(groupSize).fill('<ol><li>x</li></ol>'), 'DIV'],
  ])('the caret after %s', (_, blocks, host) => {
    const el = body()
    patchBlocks(el, [...blocks, caret])
    const shownCaret = el.querySelector('.caret')
    // In a paragraph at its end; after any other block a block of its own, the last one.
    expect(shownCaret.parentElement.tagName).toBe(host)
    expect(shownCaret.parentElement.lastChild).toBe(shownCaret)
    expect(host === 'P' ? shownCaret.parentElement : shownCaret).toBe(blocksShown(el).at(-1))
    expect(shownHtml(el)).toBe([...blocks, caret].join(''))
  })

  // A selection in the line just ended survives the next line.
  it.each([
    ['a paragraph', 'one **1**\n', 'and two'],
    ['a code block', '```\none = 1\n', 'two = 2\n'],
  ])('keeps the nodes of the newest line of %s as the next one begins', (_, start, more) => {
    const el = body()
    const memo = createRenderMemo()
    patchBlocks(el, renderAnswerBlocks(start, true, null, '', memo))
    const holder = el.querySelector('p, pre')
    const nodes = [...holder.childNodes].filter((n) => !n.classList?.contains('caret'))
    patchBlocks(el, renderAnswerBlocks(start + more, true, null, '', memo))
    expect(nodes.every((n, i) => holder.childNodes[i] === n)).toBe(true)
    expect(shownHtml(el)).toBe(parsed(renderAnswerMarkdown(start + more, true)))
  })

  it('moves the caret on without touching the paragraph it left', () => {
    const el = body()
    patchBlocks(el, ['<p>one</p>', caret])
    const one = el.querySelector('p')
    patchBlocks(el, ['<p>one</p>', '<p>two</p>', caret])
    expect(el.querySelector('p')).toBe(one)
    expect(one.querySelector('.caret')).toBeNull()
    patchBlocks(el, ['<p>one</p>', '<p>two</p>'])
    expect(el.querySelector('.caret')).toBeNull()
    expect(el.querySelector('p')).toBe(one)
  })
})
