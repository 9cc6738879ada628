import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { backendApi } from '../api/client';
import type { BreakGlassRequest, IntegrityAlert, Permissions, SyncStatus, UpdateStatus } from '../api/types';
import { useSession } from '../app/session';
import { isLocked, useBackend } from '../app/useBackend';
import { useCommandResource } from '../app/useCommandResource';
import { AppLogo } from '../components/AppLogo';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { Icon, type IconName } from '../components/Icon';
import { useToast } from '../components/Toast';
import { errorMessage, hasKey, useTranslator, type TranslationKey } from '../i18n';
import { AuditLogView } from './audit/AuditLogView';
import { ChartPage } from './chart/ChartPage';
import { CodeCatalogProvider } from '../shared/CodeCatalog';
import { CommandPalette } from './CommandPalette';
import { EmergencyView } from './emergency/EmergencyView';
import { KeyboardHelp } from './KeyboardHelp';
import { PageActionsContext, type PaletteAction } from './paletteActions';
import { SettingsScreen } from './settings/SettingsScreen';
import { INITIAL_PATIENT_FILTERS, PatientListPage, type PatientListFilters } from './PatientListPage';
import type { PatientRef } from '../shared/patient';

export type SettingsTab = 'general' | 'network' | 'security' | 'staff' | 'backups' | 'updates';

/** The one main view the shell shows. */
export type AppView =
  | { name: 'patients' }
  | { name: 'chart'; patient: PatientRef; breakGlass: BreakGlassRequest | null }
  | { name: 'emergency'; patient: PatientRef | null }
  | { name: 'audit' }
  | { name: 'settings'; tab: SettingsTab };

type NavId = 'patients' | 'emergency' | 'audit' | 'settings';

const NAV_ITEMS: ReadonlyArray<{
  id: NavId;
  label: TranslationKey;
  icon: IconName;
  shown: (p: Permissions) => boolean;
}> = [
  { id: 'patients', label: 'nav.patients', icon: 'users', shown: () => true },
  { id: 'emergency', label: 'nav.emergency', icon: 'emergency', shown: (p) => p.readClinical },
  { id: 'audit', label: 'nav.audit', icon: 'shield', shown: (p) => p.viewAudit },
  { id: 'settings', label: 'nav.settings', icon: 'settings', shown: () => true },
];

/** The alert codes an administrator can acknowledge. */
const ACKNOWLEDGEABLE = ['vault_rolled_back', 'vault_restore_unconfirmed'];

function viewFor(id: NavId): AppView {
  switch (id) {
    case 'emergency':
      return { name: 'emergency', patient: null };
    case 'settings':
      return { name: 'settings', tab: 'general' };
    case 'audit':
      return { name: 'audit' };
    default:
      return { name: 'patients' };
  }
}

/** The navigation item a view belongs to; a view the permissions forbid belongs to none. */
function currentNav(view: AppView, permissions: Permissions): NavId | null {
  switch (view.name) {
    case 'patients':
    case 'chart':
      return 'patients';
    case 'emergency':
      return permissions.readClinical ? 'emergency' : null;
    case 'audit':
      return permissions.viewAudit ? 'audit' : null;
    case 'settings':
      return 'settings';
  }
}

/** True when the page shows a dialog (the palette, every dialog and the note reader count). */
function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
}

function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.closest('input, textarea, select, [contenteditable]') !== null;
}

const loadSync = () => backendApi.syncStatus();
const loadUpdates = () => backendApi.updateStatus();

/** The frame of the signed-in application: banners, top bar, one main view, palette and help. */
export function AppShell() {
  const tr = useTranslator();
  const { session, lock } = useSession();
  const { permissions } = session;
  const [view, setView] = useState<AppView>({ name: 'patients' });
  const [filters, setFilters] = useState<PatientListFilters>(INITIAL_PATIENT_FILTERS);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [acknowledgeOpen, setAcknowledgeOpen] = useState(false);
  const [pageActions, setPageActions] = useState<readonly PaletteAction[]>([]);

  const sync = useCommandResource<SyncStatus>('sync', loadSync);
  const updates = useCommandResource<UpdateStatus>(permissions.manageVault ? 'updateStatus' : null, loadUpdates);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const target = event.target;
      if (target instanceof HTMLInputElement && target.type === 'password') return;
      const inDialog = dialogOpen();
      if (
        (event.ctrlKey || event.metaKey) &&
        !event.altKey &&
        (event.code === 'KeyK' || event.key.toLowerCase() === 'k')
      ) {
        event.preventDefault();
        if (!inDialog) setPaletteOpen(true);
        return;
      }
      if (event.key === '?' && !inDialog && !isTextEntry(target)) {
        event.preventDefault();
        setHelpOpen(true);
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  // A new view starts at the top of the scrolling area, not where the last one was left.
  const main = useRef<HTMLElement>(null);
  const viewKey = `${view.name}:${view.name === 'chart' || view.name === 'emergency' ? (view.patient?.id ?? '') : ''}`;
  useEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [viewKey]);

  const navItems = NAV_ITEMS.filter((item) => item.shown(permissions));
  const current = currentNav(view, permissions);
  const go = useCallback((id: NavId) => setView(viewFor(id)), []);

  const actions: PaletteAction[] = [
    ...pageActions,
    ...navItems.map((item) => ({
      id: `go-${item.id}`,
      label: tr.t(item.label),
      icon: item.icon,
      group: 'actions' as const,
      run: () => go(item.id),
    })),
    { id: 'lock', label: tr.t('topbar.lock'), icon: 'lock', group: 'actions', run: lock },
  ];

  const peers =
    sync.status === 'ready'
      ? sync.data.transports.reduce((sum, t) => sum + (t.state.type === 'connected' ? t.state.peers : 0), 0)
      : 0;
  const networkLabel =
    sync.status === 'ready' && sync.data.mode === 'mesh'
      ? `${tr.t('syncMode.mesh')} · ${tr.tp('network.peers', peers)}`
      : tr.t('topbar.networkLocal');
  const updateAvailable = updates.status === 'ready' && updates.data.available !== null;

  const { user } = session;
  const roleText = tr.t(`role.${user.role}`);
  const openChart = (patient: PatientRef, breakGlass: BreakGlassRequest | null) =>
    setView({ name: 'chart', patient, breakGlass });

  let page: ReactNode;
  if (view.name === 'chart') {
    page = (
      <ChartPage
        key={view.patient.id}
        patient={view.patient}
        breakGlass={view.breakGlass}
        onBack={() => go('patients')}
        onEmergency={(patient) => setView({ name: 'emergency', patient })}
      />
    );
  } else if (view.name === 'emergency' && permissions.readClinical) {
    page = (
      <EmergencyView
        key={view.patient?.id ?? 'none'}
        patient={view.patient}
        onOpenChart={(patient) => openChart(patient, null)}
      />
    );
  } else if (view.name === 'audit' && permissions.viewAudit) {
    page = <AuditLogView />;
  } else if (view.name === 'settings') {
    page = <SettingsScreen tab={view.tab} onTabChange={(tab) => setView({ name: 'settings', tab })} />;
  } else {
    page = <PatientListPage filters={filters} onFiltersChange={setFilters} onOpen={openChart} />;
  }

  return (
    <CodeCatalogProvider>
      <div className="app-shell">
        {/* A region of its own while it shows a banner: the demo notice is in no other landmark. */}
        <section
          className="app-banners"
          aria-label={session.demo || session.alerts.length > 0 ? tr.t('app.notices') : undefined}
        >
          {session.demo && (
            <div className="banner banner-demo" role="note">
              <Icon name="alertTriangle" />
              <span>{tr.t('demo.banner')}</span>
            </div>
          )}
          {session.alerts.length > 0 && (
            <AlertBanner
              alerts={session.alerts}
              canAcknowledge={permissions.manageVault}
              onAcknowledge={() => setAcknowledgeOpen(true)}
            />
          )}
        </section>
        {acknowledgeOpen && <RollbackAcknowledgeDialog onClose={() => setAcknowledgeOpen(false)} />}

        <header className="topbar">
          <button
            type="button"
            className="topbar-logo"
            aria-label={`Halvorium: ${tr.t('nav.patients')}`}
            onClick={() => go('patients')}
          >
            <AppLogo size={40} label={null} />
          </button>
          <nav className="topnav" aria-label={tr.t('nav.label')}>
            {navItems.map((item) => (
              <button
                key={item.id}
                type="button"
                className="nav-item"
                aria-current={current === item.id ? 'page' : undefined}
                onClick={() => go(item.id)}
              >
                {tr.t(item.label)}
                {item.id === 'settings' && session.pendingGrants > 0 && (
                  <span className="badge nav-count">
                    <span aria-hidden="true">{tr.number(session.pendingGrants)}</span>
                    <span className="sr-only">{tr.t('nav.pendingGrants', { count: session.pendingGrants })}</span>
                  </span>
                )}
                {item.id === 'settings' && updateAvailable && (
                  <span className="badge nav-count">
                    <Icon name="download" size={14} />
                    <span className="sr-only">{tr.t('nav.updateAvailable')}</span>
                  </span>
                )}
              </button>
            ))}
          </nav>
          <button
            type="button"
            className="search-box"
            aria-keyshortcuts="Control+K"
            onClick={() => setPaletteOpen(true)}
          >
            <Icon name="search" />
            <span className="search-label">{tr.t('topbar.palette')}</span>
            <kbd>Ctrl K</kbd>
          </button>
          <button
            type="button"
            className="pill"
            title={tr.t('topbar.networkStatus')}
            onClick={() => setView({ name: 'settings', tab: 'network' })}
          >
            <Icon name={peers > 0 ? 'network' : 'wifiOff'} size={14} />
            <span className="pill-label">{networkLabel}</span>
          </button>
          <div
            className="user-chip"
            role="group"
            aria-label={tr.t('topbar.user', { name: user.displayName, role: roleText })}
          >
            <span>{user.displayName}</span>
            {/* The department apart from the role: a narrow bar drops the department alone. */}
            <span>
              {roleText}
              {user.department && <span className="user-dept">{` · ${tr.t(`department.${user.department}`)}`}</span>}
            </span>
          </div>
          <button type="button" className="btn btn-primary" onClick={lock}>
            <Icon name="lock" />
            {tr.t('topbar.lock')}
          </button>
        </header>

        <PageActionsContext.Provider value={setPageActions}>
          <main className="content" id="main" ref={main}>
            {page}
          </main>
        </PageActionsContext.Provider>

        {helpOpen && <KeyboardHelp onClose={() => setHelpOpen(false)} />}
        {paletteOpen && (
          <CommandPalette
            actions={actions}
            onClose={() => setPaletteOpen(false)}
            onOpenPatient={(patient) => openChart({ id: patient.id, name: patient.fullName }, null)}
          />
        )}
      </div>
    </CodeCatalogProvider>
  );
}

function AlertBanner({
  alerts,
  canAcknowledge,
  onAcknowledge,
}: {
  alerts: readonly IntegrityAlert[];
  canAcknowledge: boolean;
  onAcknowledge: () => void;
}) {
  const tr = useTranslator();
  const first = alerts.findIndex((a) => ACKNOWLEDGEABLE.includes(a.code));
  return (
    <div className="banner banner-alert" role="alert">
      <Icon name="alertOctagon" />
      <div>
        <strong>{tr.t('alerts.title')}</strong>
        <ul>
          {alerts.map((alert, index) => {
            const key = `alert.${alert.code}`;
            return (
              <li key={`${index}-${alert.code}`}>
                {hasKey(key) ? tr.t(key) : tr.t('alert.unknown', { code: alert.code })}
                {alert.detail !== '' && (
                  <>
                    {' '}
                    <span className="muted">({alert.detail})</span>
                  </>
                )}
                {index === first && canAcknowledge && (
                  <>
                    {' '}
                    <button type="button" className="btn btn-sm" onClick={onAcknowledge}>
                      {tr.t('rollback.acknowledge')}
                    </button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}

/** An administrator confirms that a rollback of the vault was reviewed. */
export function RollbackAcknowledgeDialog({ onClose }: { onClose: () => void }) {
  const tr = useTranslator();
  const toast = useToast();
  const { update } = useSession();
  const api = useBackend();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = () => {
    setBusy(true);
    setError(null);
    api.acknowledgeRollback().then(
      (session) => {
        toast('success', tr.t('toast.rollbackAcknowledged'));
        onClose();
        update(session);
      },
      (failure: unknown) => {
        setBusy(false);
        if (!isLocked(failure)) setError(errorMessage(tr, failure));
      },
    );
  };

  return (
    <ConfirmDialog
      title={tr.t('rollback.title')}
      confirmLabel={tr.t('rollback.confirm')}
      confirmIcon="checkCircle"
      danger
      busy={busy}
      error={error}
      onConfirm={submit}
      onClose={onClose}
    >
      <p>{tr.t('rollback.body')}</p>
      <div className="alert-inline warning">
        <Icon name="info" />
        <span>{tr.t('rollback.signed')}</span>
      </div>
    </ConfirmDialog>
  );
}
