// Torrents tab: live torrents and stored ones, filter, removal, clear cache.
(function () {
  'use strict';
  var STEP = 60;

  function sizeText(n) {
    var v = Number(n) || 0;
    if (v < 1024) return v + ' B';
    if (v < 1048576) return Math.round(v / 1024) + ' KiB';
    var units = ['MiB', 'GiB', 'TiB'];
    v = v / 1048576;
    var i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return v.toFixed(1) + ' ' + units[i];
  }
  function speedText(bps) {
    var v = Number(bps) || 0;
    if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB/s';
    return Math.round(v / 1024) + ' KB/s';
  }

  function removeButton(ctx, hash) {
    var h = ctx.h, t = ctx.t, key = 'rel:' + hash;
    var armed = ctx.isArmed(key);
    return h('button', { class: 'cv-btn cv-btn-icon' + (armed ? ' cv-btn-danger' : ''), title: t('remove'),
      attrs: { 'aria-label': t('remove'), 'data-action': 'remove-torrent' },
      on: { click: function () {
        ctx.confirmAction(key, function () { ctx.act(ctx.postJson('torrents', { action: 'rem', hash: hash })); });
      } } }, armed ? t('confirm') : ctx.icon('trash', 16));
  }

  function row(ctx, x, live) {
    var h = ctx.h, t = ctx.t;
    var meta = live
      ? [speedText(x.download_speed), sizeText(x.size), (x.active_peers || 0) + '/' + (x.connected_seeders || 0)]
      : [sizeText(x.size), t('filesWord', Number(x.files) || 0)];
    return h('li', { class: 'cv-release' + (live ? ' is-live' : ''), attrs: { 'data-hash': x.hash } },
      h('span', { class: 'cv-release-icon' }, ctx.icon(live ? 'play' : 'bolt', 16)),
      h('div', { class: 'cv-release-main' },
        h('div', { class: 'cv-release-title', text: x.title || x.hash }),
        h('div', { class: 'cv-muted cv-small cv-num', text: meta.join(' \u00b7 ') })),
      removeButton(ctx, x.hash));
  }

  function renderReleasesTab(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var status = st.status || {};
    var live = status.live_torrents || [];
    var liveHashes = {};
    live.forEach(function (x) { liveHashes[x.hash] = true; });
    var kept = (status.kept_torrents || []).filter(function (x) { return !liveHashes[x.hash]; });
    var q = st.query.trim().toLowerCase();
    function match(x) {
      return !q || String(x.title || '').toLowerCase().indexOf(q) >= 0 || String(x.hash || '').toLowerCase().indexOf(q) >= 0;
    }
    var onlyActive = live.length > 0 && st.releaseFilter === 'active';
    var liveShown = live.filter(match);
    var keptShown = onlyActive ? [] : kept.filter(match);
    var keptVisible = keptShown.slice(0, st.renderedLimit);

    var toolbar = h('div', { class: 'cv-toolbar' },
      h('label', { class: 'cv-search-field' }, ctx.icon('search', 16),
        h('input', { class: 'cv-input', id: 'cv-release-filter', type: 'search', value: st.query,
          placeholder: t('searchPlaceholder'), attrs: { 'aria-label': t('searchPlaceholder') },
          on: { input: function (e) { st.query = e.target.value; st.renderedLimit = STEP; ctx.render(); } } })),
      live.length ? h('div', { class: 'cv-seg' },
        h('button', { class: 'cv-seg-btn' + (!onlyActive ? ' is-on' : ''), text: t('filterAll'),
          on: { click: function () { ctx.setState({ releaseFilter: 'all' }); } } }),
        h('button', { class: 'cv-seg-btn' + (onlyActive ? ' is-on' : ''), text: t('filterActive', live.length),
          on: { click: function () { ctx.setState({ releaseFilter: 'active' }); } } })) : null,
      kept.length ? h('button', { class: 'cv-btn cv-btn-danger-ghost', id: 'cv-clear-cache', text: t('clearCache'),
        on: { click: function () {
          ctx.openDialog({ title: t('clearTitle', kept.length), desc: t('clearDesc'), danger: t('clearCache'),
            onConfirm: function () {
              ctx.act(Promise.all(kept.map(function (x) {
                return ctx.postJson('torrents', { action: 'rem', hash: x.hash });
              })), t('clearDone'));
            } });
        } } }) : null);

    var content;
    if (!live.length && !kept.length) {
      content = h('p', { class: 'cv-empty', text: t('noReleases') });
    } else if (!liveShown.length && !keptShown.length) {
      content = h('p', { class: 'cv-empty', text: t('nothingFound') });
    } else {
      content = [
        liveShown.length ? h('div', { class: 'cv-release-group' },
          h('h3', { class: 'cv-group-label', text: t('groupLive') }),
          h('ul', { class: 'cv-release-list' }, liveShown.map(function (x) { return row(ctx, x, true); }))) : null,
        keptShown.length ? h('div', { class: 'cv-release-group' },
          h('h3', { class: 'cv-group-label', text: t('groupCached') }),
          h('ul', { class: 'cv-release-list' }, keptVisible.map(function (x) { return row(ctx, x, false); }),
            keptShown.length > keptVisible.length ? h('li', { class: 'cv-more-marker', id: 'cv-more-marker' }) : null)) : null
      ];
    }
    return h('section', { class: 'cv-section', id: 'sec-releases' }, toolbar, content);
  }

  window.CorvantaReleases = { renderReleasesTab: renderReleasesTab };
})();
