// The WCAG contrast of every text shown on a page, measured inside the page (pass it to
// page.evaluate). A text's pixel and the pixel beside it are each element's background and
// opacity laid over what lies under it, from the desktop up. Without a compositor a window
// shows its theme's opaque background under the page; with one, the desktop, here a mid grey.
// `skip` is a list of [selector, reason]: texts inside a match are left out, for that reason.
// Returns [{ what, ratio }], one per text and desktop.
export function measureTexts(skip) {
  const canvas = document.createElement('canvas')
  canvas.width = canvas.height = 1
  const paint = canvas.getContext('2d', { willReadFrequently: true })
  // Any computed colour (rgb(), color(srgb …) of a color-mix()) as 8-bit channels.
  const parse = (css) => {
    paint.clearRect(0, 0, 1, 1)
    paint.fillStyle = css
    paint.fillRect(0, 0, 1, 1)
    const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data
    return { r, g, b, a: a / 255 }
  }
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  })
  // `path` runs from the document element down to the text's element; `ink` is the text's
  // colour, or null for the pixel beside it.
  const pixel = (path, i, under, ink) => {
    const style = getComputedStyle(path[i])
    const inner = over(parse(style.backgroundColor), under)
    const content = i < path.length - 1 ? pixel(path, i + 1, inner, ink) : ink ? over(ink, inner) : inner
    return over({ ...content, a: Number(style.opacity) }, under)
  }
  const luminance = ({ r, g, b }) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
  }
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const desktops = {
    'opaque window': parse(getComputedStyle(document.documentElement).getPropertyValue('--bg-solid').trim()),
    'grey desktop': { r: 128, g: 128, b: 128, a: 1 },
  }

  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim())
  const field = (el) => el.matches('input, select, textarea')
  // The texts an element shows, each with its colour: its own text, a field's value or placeholder.
  const inks = (el) => {
    if (!field(el)) return ownText(el) ? [['', getComputedStyle(el).color]] : []
    if (el.value) return [['', getComputedStyle(el).color]]
    return el.placeholder ? [['placeholder ', getComputedStyle(el, '::placeholder').color]] : []
  }
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible'
  // An element by its classes, or by its parent's when it has none.
  const name = (el) => {
    const own = `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}`
    return el.classList.length || !el.parentElement ? own : `${name(el.parentElement)} > ${own}`
  }
  const words = (el) => (field(el) ? el.value || el.placeholder : el.textContent).trim().replace(/\s+/g, ' ').slice(0, 24)

  const measured = []
  for (const el of document.body.querySelectorAll('*')) {
    const texts = inks(el)
    if (texts.length === 0 || !shown(el) || skip.some(([selector]) => el.closest(selector))) continue
    const path = []
    for (let n = el; n; n = n.parentElement) path.unshift(n)
    for (const [kind, colour] of texts)
      for (const [desktop, under] of Object.entries(desktops)) {
        const r = ratio(pixel(path, 0, under, parse(colour)), pixel(path, 0, under, null))
        measured.push({ what: `${kind}${name(el)} "${words(el)}" on the ${desktop}`, ratio: Math.round(r * 100) / 100 })
      }
  }
  return measured
}
