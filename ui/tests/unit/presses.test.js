import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { usePressGuard } from '../../src/controller/presses.js'

// Two buttons and a text, the guard on the window; each click on a button is counted.
let added, acted
beforeEach(() => {
  document.body.innerHTML =
    '<button id="close">×</button><button id="quit">⏻</button><button id="delete" data-press-once>🗑</button><p id="text">words</p>'
  added = []
  acted = []
  for (const b of document.querySelectorAll('button')) b.addEventListener('click', () => acted.push(b.id))
  usePressGuard(window, { add: (target, type, fn, options) => (target.addEventListener(type, fn, options), added.push([target, type, fn, options])) })
})
afterEach(() => {
  for (const [target, type, fn, options] of added) target.removeEventListener(type, fn, options)
  document.body.innerHTML = ''
})

// A press and release at a place on the screen and a time, as the pointer makes them.
function press(id, at, { x = 500, y = 20, detail = 1 } = {}) {
  const el = document.getElementById(id)
  for (const type of ['mousedown', 'mouseup', 'click']) {
    const e = new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, detail, screenX: x, screenY: y })
    Object.defineProperty(e, 'timeStamp', { value: at })
    el.dispatchEvent(e)
  }
}

describe('press guard', () => {
  it.each([
    ['the same control twice', [['close', 0], ['close', 250]], ['close', 'close']],
    ['a control that came under the pointer', [['close', 0], ['quit', 250]], ['close']],
    ['one that came under the pointer after a press on no control', [['text', 0], ['quit', 250]], []],
    ['past the double-click interval', [['close', 0], ['quit', 501]], ['close', 'quit']],
    ['a third press on what came under the pointer', [['close', 0], ['quit', 250], ['quit', 500]], ['close']],
    ['a press chain that ended, then a new one', [['close', 0], ['quit', 250], ['quit', 1000]], ['close', 'quit']],
    ['a control that acts once, double-clicked', [['delete', 0], ['delete', 250]], ['delete']],
    ['a control that acts once, triple-clicked', [['delete', 0], ['delete', 250], ['delete', 500]], ['delete']],
    ['a control that acts once, clicked twice 600 ms apart', [['delete', 0], ['delete', 600]], ['delete', 'delete']],
  ])('%s', (_, presses, clicked) => {
    for (const [id, at] of presses) press(id, at)
    expect(acted).toEqual(clicked)
  })

  it('a press that moved away from the last one is a press of its own', () => {
    press('close', 0)
    press('quit', 250, { x: 506 })
    press('quit', 300, { y: 26 })
    expect(acted).toEqual(['close', 'quit', 'quit'])
  })

  it('a click from the keyboard after an ignored press acts', () => {
    press('close', 0)
    press('quit', 250)
    document.getElementById('quit').dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }))
    expect(acted).toEqual(['close', 'quit'])
  })

  it('an ignored press reaches no mouse handler and does nothing by default', () => {
    const seen = []
    const quit = document.getElementById('quit')
    for (const type of ['mousedown', 'mouseup', 'click']) quit.addEventListener(type, () => seen.push(type))
    press('close', 0)
    const e = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail: 2, screenX: 500, screenY: 20 })
    Object.defineProperty(e, 'timeStamp', { value: 250 })
    quit.dispatchEvent(e)
    expect(e.defaultPrevented).toBe(true)
    expect(seen).toEqual([])
  })
})
