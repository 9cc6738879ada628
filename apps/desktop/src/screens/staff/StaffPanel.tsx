import { useMemo, useState } from 'react';
import { backendApi, normalizeCommandError } from '../../api/client';
import type { Department, Role, StaffMember } from '../../api/types';
import { useSession } from '../../app/session';
import { isLocked, useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Dialog } from '../../components/Dialog';
import { ErrorLine } from '../../components/ErrorLine';
import { useErrorsClearedOnEdit } from '../../components/fieldErrors';
import { SelectField, TextField } from '../../components/fields';
import { Icon } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { useToast } from '../../components/Toast';
import { DEPARTMENTS, errorMessage, reasonMessage, useTranslator, type Translator } from '../../i18n';
import { RecoveryCodeView } from '../RecoveryCodeView';

const ROLES: readonly Role[] = ['doctor', 'nurse', 'admin'];

/** The text of a failure: the reason's text for `invalid`, else the error's message. */
function failureText(tr: Translator, failure: unknown): string {
  const error = normalizeCommandError(failure);
  return error.code === 'invalid' ? reasonMessage(tr, error.reason) : errorMessage(tr, failure);
}

function AccessCell({ member, tr }: { member: StaffMember; tr: Translator }) {
  switch (member.clinicalAccess) {
    case 'granted':
      return <>{tr.t('staff.accessGranted')}</>;
    case 'awaitingSignIn':
      return <span className="badge">{tr.t('staff.accessSignIn')}</span>;
    case 'awaitingGrant':
      return <span className="badge badge-warning">{tr.t('staff.accessAwaiting')}</span>;
    default:
      return <>—</>;
  }
}

type KeyChange = { member: StaffMember | null };

/** The staff tab: the member list, grants, additions, removals, key changes and the recovery code. */
export function StaffPanel() {
  const tr = useTranslator();
  const { session } = useSession();
  const { manageVault, grantClinicalAccess } = session.permissions;
  const staff = useCommandResource('staff', () => backendApi.listStaff());
  const [adding, setAdding] = useState(false);
  const [granting, setGranting] = useState<StaffMember | null>(null);
  const [keyChange, setKeyChange] = useState<KeyChange | null>(null);

  const sorted = useMemo(() => {
    if (staff.status !== 'ready') return [];
    const collator = new Intl.Collator(tr.locale);
    return [...staff.data].sort((a, b) => collator.compare(a.displayName, b.displayName));
  }, [staff, tr.locale]);

  let list = null;
  if (staff.status === 'loading') list = <LoadingState label={tr.t('common.loading')} />;
  else if (staff.status === 'error') list = <ErrorLine text={errorMessage(tr, staff.error)} />;
  else {
    list = (
      <div className="table-scroll">
        <table className="table">
          <thead>
            <tr>
              <th>{tr.t('staff.name')}</th>
              <th>{tr.t('staff.role')}</th>
              <th>{tr.t('staff.clinicalAccess')}</th>
              <th>
                <span className="sr-only">{tr.t('staff.actions')}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {sorted.map((member) => (
              <tr key={member.id}>
                <td>
                  <strong>{member.displayName}</strong>
                  <br />
                  <small className="num muted">{member.username}</small>
                </td>
                <td>
                  {tr.t(`role.${member.role}`)}
                  {member.department && ` · ${tr.t(`department.${member.department}`)}`}{' '}
                  {!member.canSignIn && <span className="badge">{tr.t('staff.noAccount')}</span>}
                </td>
                <td>
                  <AccessCell member={member} tr={tr} />
                </td>
                <td>
                  {member.clinicalAccess === 'awaitingGrant' && grantClinicalAccess && (
                    <button type="button" className="btn btn-sm" onClick={() => setGranting(member)}>
                      {tr.t('staff.grant')}
                    </button>
                  )}
                  {manageVault && member.id !== session.user.id && (
                    <button type="button" className="btn btn-ghost btn-sm" onClick={() => setKeyChange({ member })}>
                      {tr.t('staff.remove')}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <section className="card card-body stack" aria-label={tr.t('staff.title')}>
      <h2 className="card-title">
        <Icon name="users" />
        {tr.t('staff.title')}
      </h2>
      <p className="secondary">{manageVault ? tr.t('staff.explainerAdmin') : tr.t('staff.explainerDoctor')}</p>
      {list}
      {manageVault && (
        <div className="row">
          <button type="button" className="btn" onClick={() => setAdding(true)}>
            <Icon name="plus" />
            {tr.t('staff.add')}
          </button>
          <button type="button" className="btn btn-ghost" onClick={() => setKeyChange({ member: null })}>
            <Icon name="key" />
            {tr.t('staff.rotate')}
          </button>
        </div>
      )}
      {manageVault && <RecoveryCard />}
      {adding && (
        <AddStaffDialog
          onClose={() => setAdding(false)}
          onAdded={() => {
            setAdding(false);
            staff.reload();
          }}
        />
      )}
      {granting && (
        <GrantAccessDialog
          member={granting}
          onClose={() => setGranting(null)}
          onGranted={() => {
            setGranting(null);
            staff.reload();
          }}
        />
      )}
      {keyChange && <KeyChangeDialog member={keyChange.member} onClose={() => setKeyChange(null)} />}
    </section>
  );
}

type FieldErrors = Partial<Record<'username' | 'displayName' | 'department' | 'passphrase', string>>;

export function AddStaffDialog({ onClose, onAdded }: { onClose: () => void; onAdded: () => void }) {
  const tr = useTranslator();
  const toast = useToast();
  const api = useBackend();
  const [step, setStep] = useState<'details' | 'passphrase'>('details');
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [role, setRole] = useState<Role>('nurse');
  const [department, setDepartment] = useState<Department | ''>('');
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [errors, setErrors] = useState<FieldErrors>({});
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useErrorsClearedOnEdit(errors, setErrors, { username, displayName, department, passphrase });

  const submit = () => {
    if (step === 'details') {
      const next: FieldErrors = {};
      if (username.trim() === '') next.username = tr.t('reason.required');
      if (displayName.trim() === '') next.displayName = tr.t('reason.required');
      if (role !== 'admin' && department === '') next.department = tr.t('reason.departmentRequired');
      setErrors(next);
      if (Object.keys(next).length === 0) setStep('passphrase');
      return;
    }
    if (passphrase !== repeat) {
      setErrors({ passphrase: tr.t('staff.mismatch') });
      return;
    }
    setBusy(true);
    setErrors({});
    setDialogError(null);
    const member = {
      username: username.trim(),
      displayName: displayName.trim(),
      role,
      department: department === '' ? null : department,
    };
    api.addStaff(member, passphrase).then(
      (added) => {
        toast('success', tr.t('staff.added', { name: added.displayName }));
        onAdded();
      },
      (failure: unknown) => {
        setBusy(false);
        setPassphrase('');
        setRepeat('');
        const error = normalizeCommandError(failure);
        // A locked answer has ended the session view already.
        if (error.code === 'locked') return;
        if (error.code === 'invalid' && error.field === 'passphrase') {
          setErrors({ passphrase: reasonMessage(tr, error.reason) });
        } else if (
          error.code === 'invalid' &&
          (error.field === 'username' || error.field === 'displayName' || error.field === 'department')
        ) {
          setErrors({ [error.field]: reasonMessage(tr, error.reason) });
          setStep('details');
        } else setDialogError(errorMessage(tr, failure));
      },
    );
  };

  return (
    <Dialog
      title={tr.t('staff.addTitle')}
      busy={busy}
      onClose={onClose}
      onSubmit={submit}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {step === 'details' ? tr.t('staff.next') : tr.t('staff.create')}
          </button>
        </>
      }
    >
      {step === 'details' ? (
        <>
          <TextField label={tr.t('login.username')} value={username} onChange={setUsername} error={errors.username} />
          <TextField
            label={tr.t('staff.displayName')}
            value={displayName}
            onChange={setDisplayName}
            error={errors.displayName}
          />
          <SelectField
            label={tr.t('staff.role')}
            value={role}
            options={ROLES.map((value) => ({ value, label: tr.t(`role.${value}`) }))}
            onChange={(value) => {
              const next = ROLES.find((r) => r === value);
              if (next) setRole(next);
            }}
          />
          <SelectField
            label={tr.t('staff.department')}
            value={department}
            placeholder={tr.t('staff.noDepartment')}
            options={DEPARTMENTS.map((value) => ({ value, label: tr.t(`department.${value}`) }))}
            onChange={(value) => setDepartment(DEPARTMENTS.find((d) => d === value) ?? '')}
            error={errors.department}
          />
        </>
      ) : (
        <>
          <div className="alert-inline warning" role="status">
            <Icon name="key" />
            <span>{tr.t('staff.handOver', { name: displayName.trim() })}</span>
          </div>
          <TextField
            label={tr.t('staff.passphrase')}
            type="password"
            value={passphrase}
            onChange={setPassphrase}
            hint={tr.t('staff.passphraseHint')}
            error={errors.passphrase}
          />
          <TextField label={tr.t('staff.repeat')} type="password" value={repeat} onChange={setRepeat} />
        </>
      )}
      {dialogError !== null && <ErrorLine text={dialogError} />}
    </Dialog>
  );
}

export function GrantAccessDialog({
  member,
  onClose,
  onGranted,
}: {
  member: StaffMember;
  onClose: () => void;
  onGranted: () => void;
}) {
  const tr = useTranslator();
  const toast = useToast();
  const { update } = useSession();
  const api = useBackend();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = () => {
    setBusy(true);
    setError(null);
    api.grantClinicalAccess(member.id).then(
      (granted) => {
        toast('success', tr.t('staff.granted', { name: granted.displayName }));
        onGranted();
        api.session().then(
          (info) => {
            if (info) update(info);
          },
          () => undefined,
        );
      },
      (failure: unknown) => {
        setBusy(false);
        if (!isLocked(failure)) setError(failureText(tr, failure));
      },
    );
  };

  return (
    <ConfirmDialog
      title={tr.t('staff.grantTitle', { name: member.displayName })}
      confirmLabel={tr.t('staff.grantConfirm')}
      confirmIcon="key"
      busy={busy}
      error={error}
      onConfirm={submit}
      onClose={onClose}
    >
      <p>{tr.t('staff.grantBody', { name: member.displayName })}</p>
      <code className="fingerprint-block">{member.keyFingerprint}</code>
    </ConfirmDialog>
  );
}

/** Removing a member or changing the keys: both end the session, and the back end reloads the page. */
export function KeyChangeDialog({ member, onClose }: { member: StaffMember | null; onClose: () => void }) {
  const tr = useTranslator();
  const api = useBackend();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const clinical = member === null || member.role !== 'admin';

  const submit = () => {
    setBusy(true);
    setError(null);
    const call = member ? api.removeStaff(member.id) : api.rotateKeys();
    // Success: the dialog stays busy until the reload.
    call.then(
      () => undefined,
      (failure: unknown) => {
        setBusy(false);
        if (!isLocked(failure)) setError(failureText(tr, failure));
      },
    );
  };

  return (
    <ConfirmDialog
      title={member ? tr.t('staff.removeTitle', { name: member.displayName }) : tr.t('staff.rotateTitle')}
      confirmLabel={member ? tr.t('staff.removeConfirm') : tr.t('staff.rotateConfirm')}
      confirmIcon="key"
      danger
      busy={busy}
      error={error}
      onConfirm={submit}
      onClose={onClose}
    >
      <p>{member ? tr.t('staff.removeBody', { name: member.displayName }) : tr.t('staff.rotateBody')}</p>
      <p className="secondary">
        {tr.t('staff.rotateEffects')}
        {clinical && ` ${tr.t('staff.rotateClinical')}`}
      </p>
    </ConfirmDialog>
  );
}

export function RecoveryCard() {
  const tr = useTranslator();
  const api = useBackend();
  const status = useCommandResource('recovery', () => backendApi.recoveryStatus());
  const [open, setOpen] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const close = () => {
    setOpen(false);
    setCode(null);
    setError(null);
    status.reload();
  };

  const create = () => {
    // Once the code is shown, only its confirmation closes the dialog.
    if (code !== null) return;
    setCreating(true);
    setError(null);
    api.createRecoveryCode().then(
      (created) => {
        setCreating(false);
        setCode(created);
      },
      (failure: unknown) => {
        setCreating(false);
        if (!isLocked(failure)) setError(errorMessage(tr, failure));
      },
    );
  };

  let line = null;
  if (status.status === 'ready') {
    if (status.data.used) line = <p className="alert-inline warning">{tr.t('recovery.statusUsed')}</p>;
    else
      line = <p className="secondary">{status.data.set ? tr.t('recovery.statusSet') : tr.t('recovery.statusNone')}</p>;
  }

  return (
    <div className="stack-s recovery-card">
      <h3 className="card-title">
        <Icon name="shield" />
        {tr.t('recovery.title')}
      </h3>
      {line}
      <div className="row">
        <button type="button" className="btn" onClick={() => setOpen(true)}>
          <Icon name="key" />
          {tr.t('recovery.new')}
        </button>
      </div>
      {open && (
        <Dialog
          title={tr.t('recovery.newTitle')}
          alert={code === null}
          busy={creating}
          onClose={close}
          onSubmit={create}
          footer={
            code === null ? (
              <>
                <button type="button" className="btn" onClick={close} disabled={creating}>
                  {tr.t('common.cancel')}
                </button>
                <button type="submit" className="btn btn-primary" disabled={creating}>
                  {tr.t('recovery.newConfirm')}
                </button>
              </>
            ) : null
          }
        >
          {code === null ? (
            <>
              <p>{tr.t('recovery.newBody')}</p>
              {error !== null && <ErrorLine text={error} />}
            </>
          ) : (
            <RecoveryCodeView code={code} onConfirmed={close} />
          )}
        </Dialog>
      )}
    </div>
  );
}
