// The overlay's page lists the displays, queues a screen and reports the thumbnail's size.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report } = window.__kwProbe();
  window.addEventListener('load', async () => {
    await kw.event.listen('shot-added', ({ payload }) => {
      const image = new Image();
      image.onload = async () => {
        await report(`shot-added ${payload.id} ${payload.index} thumb ${image.naturalWidth}x${image.naturalHeight}`);
        kw.invoke('quit_app');
      };
      image.onerror = () => report('the thumbnail did not load');
      image.src = payload.thumb;
    });
    await kw.event.listen('answer-error', ({ payload }) => report(`answer-error ${payload}`));
    await report(`displays ${JSON.stringify(await kw.invoke('list_displays', {}))}`);
    await kw.invoke('add_screenshot', { displayIndex: 1 });
    await report('add_screenshot answered');
  });
})();
