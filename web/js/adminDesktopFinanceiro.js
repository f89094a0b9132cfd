// Financeiro screen of the admin desktop (#screen-financeiro): overview,
// transactions, credits and top-up orders, store orders and the PIX gateway.
'use strict';

AdminDesktop.define(function (D, U, h, st) {
  const { card, statText, btn, empty, tabs, table, td, bar, refuse, readConfiguracoes } = D.ui;

  // ---------- Financeiro ----------
  async function drawFinanceiro() {
    const root = U.clear(U.$('#screen-financeiro'));
    const opt = (p, d) => p.then((v) => v, () => d);
    const [carteira, pedidos, pagamentos, inad, revendas, reps, loja] = await Promise.all([
      opt(API.getCarteira(), null), opt(API.listarPedidos(), []), opt(API.listarPagamentosFinanceiro(30), null),
      opt(API.listarInadimplentes(), null), opt(API.listarRevendas(), []), opt(API.listarRepresentantes(), []),
      lojaPendentes()]);
    const contas = U.lista(revendas, 'revendas').concat(U.lista(reps, 'representantes'));
    const soma = (k) => contas.reduce((a, c) => a + (Number(c[k]) || 0), 0);
    const consumo = soma('total_consumido'); const limites = soma('limite_credito');
    st.fin = { carteira: carteira, pedidos: U.lista(pedidos, 'pedidos'), pagamentos: U.lista(pagamentos, 'pagamentos'),
      inad: inad, revendas: U.lista(revendas, 'revendas'), saldo: soma('saldo_creditos'), consumo: consumo, limites: limites,
      loja: loja,
      uso: limites > 0 ? consumo / limites * 100 : consumo > 0 ? 100 : 0 };
    tabs('financeiro', root, [['visao', 'Visão Geral', drawFinVisao], ['transacoes', 'Transações', drawFinTransacoes],
      ['creditos', 'Créditos', drawFinCreditos], ['gateway', 'Gateway PIX', drawFinGateway]], D.tabsets.financeiro ? D.tabsets.financeiro.active : undefined);
  }
  function drawFinVisao(panel) {
    const f = st.fin;
    const w = f.carteira;
    if (!w) { U.fill(panel, empty('Dados financeiros indisponíveis no momento.')); return; }
    const pagos = f.pedidos.filter((p) => p.status === 'pago');
    const vendidos = pagos.reduce((a, p) => a + (Number(p.creditos) || 0), 0);
    const top = f.revendas.slice().sort((a, b) => (Number(b.total_consumido) || 0) - (Number(a.total_consumido) || 0)).slice(0, 3);
    const max = top.length ? Number(top[0].total_consumido) || 0 : 0;
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, statText('Receita Total', U.formatMoney(w.totalRecebido), 'R$', 'green'),
        statText('Últimos 30d', U.formatMoney(w.recebido30d), '30', 'blue'), statText('Inadimplência', U.formatMoney(w.totalInadimplente), '!', 'red'),
        statText('Novos / Mês', U.formatInt(w.novosClientesMes), '+', 'amber')),
      h('div', { class: 'grid grid-2' },
        card('Hoje', null, [h('div', { class: 'fin-figure', text: U.formatMoney(w.recebidoHoje) }),
          h('p', { class: 'muted', text: U.formatInt(w.totalPagamentos) + ' pagamentos no total' })]),
        card('Créditos vendidos', null, [h('div', { class: 'fin-figure', text: U.formatInt(vendidos) }),
          h('p', { class: 'muted', text: pagos.length + ' pedidos pagos' })])),
      card('Receita por revenda', null, top.length ? h('div', { class: 'rank-list' }, top.map((r) => h('div', { class: 'rank-row' },
        U.avatar(r.nome), h('span', { class: 'rank-name', text: r.nome }), bar(max > 0 ? (Number(r.total_consumido) || 0) / max * 100 : 0),
        h('span', { class: 'rank-val', text: U.formatInt(r.total_consumido) })))) : empty('Nenhuma revenda')),
    ]);
  }
  function drawFinTransacoes(panel) {
    const f = st.fin;
    let rows;
    if (f.pagamentos.length) {
      rows = f.pagamentos.map((p) => h('tr', null, td(p.dono_nome || p.cliente_nome || 'Direto'), td(p.metodo || '—'),
        td(U.formatMoney(p.valor_brl)), td(p.pago_em || p.criado_em || '—')));
    } else {
      rows = f.pedidos.filter((p) => p.status === 'pago').slice(0, 20).map((p) => h('tr', null, td(p.revenda || 'Direto'),
        td('créditos'), td(U.formatMoney(p.valor_brl)), td(p.aprovado_em || p.criado_em || '—')));
    }
    const inad = f.inad ? U.lista(f.inad.inadimplentes) : [];
    U.fill(panel, h('div', { class: 'grid grid-60-40' },
      card('Transações', null, rows.length ? table(['Pagador', 'Método', 'Valor', 'Data'], rows) : empty('Nenhuma transação')),
      card('Inadimplentes', (f.inad ? Number(f.inad.total) || inad.length : 0) + ' clientes', inad.length ? h('div', { class: 'list-box' },
        inad.slice(0, 10).map((i) => h('div', { class: 'list-row' }, h('div', null, h('strong', { text: i.cliente_nome }),
          h('small', { class: 'muted', text: ' ' + (i.plano || '') })), h('span', { class: 'text-red', text: (i.dias_atraso || 0) + 'd' }),
          h('small', { text: i.expira_em || '' })))) : empty('Nenhum inadimplente'))));
  }
  function drawFinCreditos(panel) {
    const f = st.fin;
    // Every pending top-up order is listed (with its actions), then the newest others.
    const pend = f.pedidos.filter((p) => p.status === 'pendente');
    const hist = pend.concat(f.pedidos.filter((p) => p.status !== 'pendente').slice(0, Math.max(0, 10 - pend.length)));
    const redraw = () => drawFinanceiro();
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, statText('Saldo da rede', U.formatInt(f.saldo), '¢'), statText('Consumo', U.formatInt(f.consumo), '↓', 'amber'),
        statText('Receita', U.formatMoney(f.carteira ? f.carteira.totalRecebido : 0), 'R$', 'green'), statText('Limites', U.formatInt(f.limites), '▲', 'blue')),
      h('div', { class: 'grid grid-60-40' },
        card('Histórico', 'pedidos de recarga', hist.length ? table(['Revenda', 'Créditos', 'Valor', 'Status', 'Ações'], hist.map((p) => h('tr', { class: 'recarga-row', 'data-id': p.id },
          td(p.revenda), td(U.formatInt(p.creditos)), td(U.formatMoney(p.valor_brl)), td(U.badgePedido(p.status)),
          td(p.status === 'pendente' ? h('div', { class: 'btn-row' }, btn('Aprovar', 'btn-act btn-green recarga-aprovar', () => aprovarRecarga(p, redraw)),
            btn('Cancelar', 'btn-act btn-danger recarga-cancelar', () => cancelarRecarga(p, redraw))) : '—')))) : empty('Nenhum pedido')),
        card('Uso da rede', null, [h('div', { class: 'fin-figure', text: Math.max(0, Math.min(100, f.uso)).toFixed(1) + '%' }),
          bar(f.uso, f.uso >= 80 ? 'danger' : f.uso >= 60 ? 'warn' : ''), h('div', { class: 'btn-row' }, btn('Recarga', 'btn-primary', recarga))])),
      card('Pedidos da loja pendentes', 'planos e pacotes vendidos na loja aguardando pagamento (PIX estático: confirme ao receber)',
        f.loja.length ? table(['Cliente', 'Login', 'Plano/Pacote', 'Valor', 'Vendedor', 'Criado em', 'Ações'], f.loja.map((o) => h('tr', { class: 'loja-row', 'data-id': o.id },
          td(lojaCliente(o)), td(o.usuario || '—'), td(lojaItem(o)), td(U.formatMoney(o.valor_brl)), td(o.dono || (isPacote(o) ? '—' : 'Admin')), td(o.criado_em),
          td(btn('Confirmar pagamento', 'btn-act btn-green loja-confirmar', () => confirmarPagamentoLoja(o, redraw))))))
          : empty('Nenhum pedido da loja pendente')),
    ]);
  }
  // The actions on orders, shared with the mobile module: each asks first,
  // calls its route, shows the answer and then calls done().
  function aprovarRecarga(p, done) {
    Modal.confirm({ title: 'Aprovar recarga', confirmText: 'Aprovar', message: 'Aprovar o pedido de ' + U.formatInt(p.creditos) + ' créditos de ' + p.revenda + '?',
      detail: 'Valor: ' + U.formatMoney(p.valor_brl), onConfirm: () => {
        API.aprovarPedido(p.id).then((r) => { Modal.toast((r && r.message) || 'Pedido aprovado', 'success'); Store.refresh(done); },
          (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  function cancelarRecarga(p, done) {
    Modal.confirm({ title: 'Cancelar recarga', variant: 'danger', confirmText: 'Cancelar pedido', cancelText: 'Voltar',
      message: 'Cancelar o pedido de ' + U.formatInt(p.creditos) + ' créditos de ' + p.revenda + '?', onConfirm: () => {
        API.cancelarPedido(p.id).then((r) => { Modal.toast((r && r.message) || 'Pedido cancelado', 'success'); done(); },
          (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  // The store's pending orders, plans first, then credit packages: the plan
  // orders' list and the public (package) orders' list; a list that cannot
  // be read is left out.
  async function lojaPendentes() {
    const opt = (p) => p.then((v) => U.lista(v, 'pedidos'), () => []);
    const [planos, pacotes] = await Promise.all([opt(API.listarPedidosPlanos('pendente')), opt(API.listarPedidosPublicos())]);
    return planos.concat(pacotes.filter((o) => o.status === 'pendente'));
  }
  // A store order is a plan order (it carries the login to create) or a
  // credit-package order (it names the package, "pacote").
  const isPacote = (o) => o.usuario === undefined && o.pacote !== undefined;
  const lojaCliente = (o) => (isPacote(o) ? o.contato_email : o.nome) || '—';
  const lojaItem = (o) => (isPacote(o) ? 'Pacote ' + (o.pacote || '—') : o.plano || '—');
  // Confirms a store order paid outside a gateway, plan or package alike, by
  // the one manual confirmation: the plan's account is created, the package's
  // credits are booked to the store's owner.
  // The answer names the login the account got: the order's own, or a
  // variant (login2, ...) when an account had taken it meanwhile; a variant
  // is shown in a dialog, so that it reaches the buyer.
  function confirmarPagamentoLoja(o, done) {
    Modal.confirm({ title: 'Confirmar pagamento', confirmText: 'Confirmar pagamento',
      message: 'Confirmar o pagamento de ' + U.formatMoney(o.valor_brl) + ' do pedido de ' + lojaCliente(o) + ' (' + (isPacote(o) ? lojaItem(o) : o.plano || 'plano') + ')?',
      detail: isPacote(o) ? 'Os créditos do pacote serão lançados ao dono da loja.'
        : 'A conta ' + o.usuario + ' será criada (com uma variante do login, se ele já estiver em uso).', onConfirm: () => {
        API.confirmarPagamentoLoja(o.id).then((r) => {
          const login = r && typeof r.usuario === 'string' ? r.usuario : '';
          if (login && login !== o.usuario) {
            Modal.alert({ title: 'Pagamento confirmado', message: 'Conta criada com o login ' + login + ' (o login ' + o.usuario + ' já estava em uso).' });
          } else {
            Modal.toast(login ? 'Pagamento confirmado: conta ' + login + ' criada' : (r && r.mensagem) || 'Pagamento confirmado', 'success');
          }
          Store.refresh(done);
        }, (e) => { Modal.toast(U.errText(e), 'danger'); done(); });
      } });
  }
  function recarga() {
    recargaDialog((st.fin ? st.fin.revendas : []).filter((r) => r.ativo !== false), true, () => drawFinanceiro());
  }
  // Adds credits to one of the active resellers (both layouts); withSaldo shows
  // the chosen one's balance; after() runs once the store was read again.
  function recargaDialog(ativas, withSaldo, after) {
    if (!ativas.length) { Modal.alert({ title: 'Sem revendas', message: 'Nenhuma revenda ativa para recarregar.' }); return; }
    const sel = U.select('revenda', ativas.map((r) => [r.id, r.nome + ' · ' + U.formatInt(r.saldo_creditos) + ' créditos']));
    const saldo = h('strong', { text: U.formatInt(ativas[0].saldo_creditos) });
    sel.addEventListener('change', () => {
      const r = ativas.find((x) => x.id === sel.value);
      saldo.textContent = U.formatInt(r ? r.saldo_creditos : 0);
    });
    Modal.form({ title: 'Recarga de créditos', confirmText: 'Adicionar',
      body: [U.field('Revenda', sel), withSaldo ? h('div', { class: 'form-static' }, h('span', { text: 'Saldo atual' }), saldo) : null,
        U.field('Créditos *', U.input('creditos', { type: 'number', min: 1 })), U.field('Observação', U.input('observacao'))],
      onConfirm: (b, close, button) => {
        const c = U.num(U.val(b, 'creditos'), NaN);
        if (!Number.isInteger(c) || c < 1) return refuse('Informe pelo menos 1 crédito');
        const body = { creditos_adicionar: c };
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRevenda(sel.value, body), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast('Créditos adicionados', 'success'); Store.refresh(after); }
        });
      } });
  }
  // The stored settings' reader v(key, default) and the chosen PIX gateway
  // (proprio, mercadopago or efibank; anything else reads as proprio).
  function gatewaySettings() {
    const cfg = Store.get('configuracoes');
    const v = (k, d) => U.cfg(cfg, k, d);
    const gw = v('pix_gateway', 'proprio');
    return { v: v, gw: ['proprio', 'mercadopago', 'efibank'].indexOf(gw) < 0 ? 'proprio' : gw };
  }
  function drawFinGateway(panel) {
    const g = gatewaySettings();
    const v = g.v;
    let gw = g.gw;
    const form = h('div', { class: 'gateway-form' });
    const gtabs = h('div', { class: 'gateway-tabs' });
    const panes = {};
    const show = (g) => {
      gw = g;
      U.$$('.gw-tab', gtabs).forEach((b) => b.classList.toggle('active', b.dataset.gw === g));
      Object.keys(panes).forEach((k) => { panes[k].hidden = k !== g; });
    };
    [['proprio', 'Próprio'], ['mercadopago', 'MercadoPago'], ['efibank', 'EFI Bank']].forEach((g) => {
      gtabs.appendChild(h('button', { type: 'button', class: 'gw-tab', text: g[1], dataset: { gw: g[0] }, onclick: () => show(g[0]) }));
    });
    panes.proprio = h('div', { class: 'gateway-panel' }, U.field('Chave PIX *', U.input('pix_chave', { value: v('pix_chave') })),
      U.field('Nome do recebedor *', U.input('pix_nome_recebedor', { value: v('pix_nome_recebedor') })),
      U.field('Cidade', U.input('pix_cidade', { value: v('pix_cidade') })));
    panes.mercadopago = h('div', { class: 'gateway-panel' }, U.field('Access token *', U.input('mp_access_token', { type: 'password', value: v('mp_access_token') })),
      h('p', { class: 'muted', text: 'O endereço de notificação é montado a partir do endereço base.' }));
    panes.efibank = h('div', { class: 'gateway-panel' }, U.field('Client ID', U.input('efi_client_id', { value: v('efi_client_id') })),
      U.field('Client secret', U.input('efi_client_secret', { type: 'password', value: v('efi_client_secret') })),
      U.field('Chave PIX EFI', U.input('efi_pix_chave', { value: v('efi_pix_chave') })),
      U.field('Certificado', U.input('efi_cert_path', { value: v('efi_cert_path') })), U.field('Chave do certificado', U.input('efi_key_path', { value: v('efi_key_path') })),
      U.check('efi_sandbox', 'Sandbox', v('efi_sandbox') === 'true'));
    const mark = h('span', { class: 'save-mark' });
    const avisos = h('div', { class: 'gateway-avisos-slot' });
    const save = btn('Salvar Gateway', 'btn-primary', () => {
      const taxa = taxaSistema(form);
      if (taxa.refused) return refuse(taxa.refused);
      if (gw === 'proprio' && (!U.val(form, 'pix_chave') || !U.val(form, 'pix_nome_recebedor'))) return refuse('Chave PIX e nome do recebedor são obrigatórios');
      if (gw === 'mercadopago' && !U.val(form, 'mp_access_token')) return refuse('O access token é obrigatório');
      const body = { pix_gateway: gw };
      ['app_base_url', 'pix_webhook_secret', 'pix_chave', 'pix_nome_recebedor', 'pix_cidade', 'mp_access_token',
        'efi_client_id', 'efi_client_secret', 'efi_pix_chave', 'efi_cert_path', 'efi_key_path'].forEach((k) => { body[k] = U.val(form, k); });
      body.pix_taxa_sistema = taxa.text;
      body.efi_sandbox = U.val(form, 'efi_sandbox') ? 'true' : 'false';
      U.run(save, () => API.salvarConfiguracoes(body), null, 'Salvando...').then((r) => {
        mark.textContent = r.ok ? '✓ Salvo' : '✕ Erro';
        mark.className = 'save-mark ' + (r.ok ? 'ok' : 'err');
        setTimeout(() => { mark.textContent = ''; }, 3000);
        if (!r.ok) return;
        Modal.toast((r.value && r.value.message) || 'Gateway salvo', 'success');
        U.fill(avisos, avisosGateway(r.value));
        readConfiguracoes();
      });
    });
    U.fill(form, [gtabs, U.field('Endereço base (app_base_url)', U.input('app_base_url', { value: v('app_base_url') })),
      h('div', { class: 'form-row' }, taxaField(v),
        U.field('Segredo do webhook', U.input('pix_webhook_secret', { type: 'password', value: v('pix_webhook_secret') }))),
      panes.proprio, panes.mercadopago, panes.efibank, h('div', { class: 'btn-row' }, save, mark), avisos]);
    show(gw);
    U.fill(panel, card('Gateway PIX', 'recebimentos da loja', form));
  }
  // The system's rate on store top-ups, a percentage typed the Brazilian way
  // ("2,5") and read by the kit's parser; v is the stored settings' reader.
  function taxaField(v) {
    return U.percentField('Taxa do sistema (%)', 'pix_taxa_sistema', { value: v('pix_taxa_sistema', '0') });
  }
  // The rate typed in root's field: {text} as the setting stores it ("2.5";
  // an empty field is 0), or {refused} with the refusal's text.
  function taxaSistema(root) {
    const taxa = U.readPercent(root, 'pix_taxa_sistema', 'Taxa do sistema');
    if (taxa.refused) return { refused: taxa.refused };
    if (taxa.value !== null && taxa.value > 100) return { refused: 'Taxa do sistema entre 0 e 100' };
    return { text: taxa.value === null ? '0' : taxa.text };
  }
  // What a saved gateway setting left cut in the PIX code (the answer's
  // "avisos": a receiver name or city longer than the code carries), as a
  // warning banner; null when nothing was cut.
  function avisosGateway(answer) {
    const list = answer && Array.isArray(answer.avisos) ? answer.avisos : [];
    if (!list.length) return null;
    return h('div', { class: 'banner banner-warn gateway-avisos', role: 'status' },
      h('strong', { text: 'Salvo com avisos: o código PIX leva estes campos cortados' }),
      h('ul', null, list.map((a) => h('li', { text: String(a) }))));
  }

  return { name: 'financeiro', draw: drawFinanceiro, forms: { gatewaySettings, taxaField, taxaSistema, avisosGateway, recargaDialog, aprovarRecarga,
    cancelarRecarga, confirmarPagamentoLoja, lojaPendentes, lojaCliente, lojaItem } };
});
