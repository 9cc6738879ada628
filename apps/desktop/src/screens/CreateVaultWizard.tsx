import { useState, type FormEvent } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import type { Department, NewMember, Role } from '../api/types';
import { useErrorsClearedOnEdit } from '../components/fieldErrors';
import { LoadingState } from '../components/LoadingState';
import { SelectField, TextField } from '../components/fields';
import { Icon } from '../components/Icon';
import { DEPARTMENTS, errorMessage, reasonMessage, useTranslator } from '../i18n';
import { RecoveryCodeView } from './RecoveryCodeView';
import { ErrorLine } from '../components/ErrorLine';

export interface CreateVaultWizardProps {
  onCancel: () => void;
  onCreated: () => void;
}

type Step = 'admin' | 'doctor' | 'code';
type MemberStep = Exclude<Step, 'code'>;

interface MemberForm {
  username: string;
  displayName: string;
  department: string;
  passphrase: string;
  repeat: string;
}
type FormField = keyof MemberForm;
type FieldErrors = Partial<Record<FormField, string>>;

const EMPTY: MemberForm = { username: '', displayName: '', department: '', passphrase: '', repeat: '' };
const FORM_FIELDS: readonly string[] = ['username', 'displayName', 'department', 'passphrase'];

function newMember(form: MemberForm, role: Role): NewMember {
  return {
    username: form.username.trim(),
    displayName: form.displayName.trim(),
    role,
    department: form.department === '' ? null : (form.department as Department),
  };
}

const withoutPassphrases = (form: MemberForm): MemberForm => ({ ...form, passphrase: '', repeat: '' });

/** Creates the practice's vault with its administrator and first doctor, then shows the recovery code. */
export function CreateVaultWizard({ onCancel, onCreated }: CreateVaultWizardProps) {
  const tr = useTranslator();
  const [step, setStep] = useState<Step>('admin');
  const [adminForm, setAdminForm] = useState<MemberForm>(EMPTY);
  const [doctorForm, setDoctorForm] = useState<MemberForm>(EMPTY);
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});
  const [generalError, setGeneralError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState<string | null>(null);
  useErrorsClearedOnEdit(fieldErrors, setFieldErrors, step === 'doctor' ? doctorForm : adminForm);

  if (step === 'code' && code !== null) {
    return (
      <div className="auth-form">
        <h1>{tr.t('newVault.codeTitle')}</h1>
        <RecoveryCodeView code={code} onConfirmed={onCreated} />
      </div>
    );
  }

  const memberStep: MemberStep = step === 'doctor' ? 'doctor' : 'admin';
  const form = memberStep === 'admin' ? adminForm : doctorForm;
  const setForm = memberStep === 'admin' ? setAdminForm : setDoctorForm;
  const edit = (field: FormField) => (value: string) => setForm((f) => ({ ...f, [field]: value }));

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const errors: FieldErrors = {};
    const required = tr.t('reason.required');
    if (form.username.trim() === '') errors.username = required;
    if (form.displayName.trim() === '') errors.displayName = required;
    if (memberStep === 'doctor' && form.department === '') errors.department = tr.t('reason.departmentRequired');
    if (form.passphrase !== form.repeat) errors.repeat = tr.t('staff.mismatch');
    setFieldErrors(errors);
    setGeneralError(null);
    if (Object.keys(errors).length > 0) return;
    if (memberStep === 'admin') {
      setStep('doctor');
      return;
    }
    setBusy(true);
    backendApi
      .createVault(
        newMember(adminForm, 'admin'),
        adminForm.passphrase,
        newMember(doctorForm, 'doctor'),
        doctorForm.passphrase,
      )
      .then(
        (created) => {
          setBusy(false);
          setAdminForm(EMPTY);
          setDoctorForm(EMPTY);
          setCode(created);
          setStep('code');
        },
        (failure: unknown) => {
          const error = normalizeCommandError(failure);
          setBusy(false);
          const match =
            error.code === 'invalid' && typeof error.field === 'string'
              ? /^(admin|doctor)\.(.+)$/.exec(error.field)
              : null;
          if (match && FORM_FIELDS.includes(match[2]!)) {
            const refused = match[1] as MemberStep;
            // Only a refused passphrase is emptied, and only that member's: the
            // other one stays as typed, so the next try is not refused for a
            // field its owner never saw emptied.
            if (match[2] === 'passphrase') (refused === 'admin' ? setAdminForm : setDoctorForm)(withoutPassphrases);
            setStep(refused);
            setFieldErrors({ [match[2]!]: reasonMessage(tr, error.reason) });
          } else {
            // A failure that refuses no field leaves nothing to blame on a
            // passphrase: all four are emptied for the next try.
            setAdminForm(withoutPassphrases);
            setDoctorForm(withoutPassphrases);
            setGeneralError(errorMessage(tr, error));
          }
        },
      );
  };

  const back = () => {
    setFieldErrors({});
    if (memberStep === 'admin') onCancel();
    else setStep('admin');
  };

  const doctor = memberStep === 'doctor';
  return (
    <form className="auth-form" noValidate onSubmit={submit}>
      <div className="stack-s">
        <h1>{doctor ? tr.t('newVault.doctorTitle') : tr.t('newVault.adminTitle')}</h1>
        <p className="secondary">{doctor ? tr.t('newVault.doctorHint') : tr.t('newVault.adminHint')}</p>
      </div>
      {doctor && (
        <div className="alert-inline warning" role="status">
          <Icon name="key" />
          <span>{tr.t('newVault.handOver')}</span>
        </div>
      )}
      <TextField
        label={tr.t('login.username')}
        value={form.username}
        onChange={edit('username')}
        error={fieldErrors.username}
        autoComplete="username"
      />
      <TextField
        label={tr.t('staff.displayName')}
        value={form.displayName}
        onChange={edit('displayName')}
        error={fieldErrors.displayName}
      />
      {doctor && (
        <SelectField
          label={tr.t('staff.department')}
          value={form.department}
          placeholder={tr.t('staff.noDepartment')}
          options={DEPARTMENTS.map((value) => ({ value, label: tr.t(`department.${value}`) }))}
          onChange={edit('department')}
          error={fieldErrors.department}
        />
      )}
      <TextField
        label={tr.t('staff.passphrase')}
        type="password"
        autoComplete="new-password"
        value={form.passphrase}
        onChange={edit('passphrase')}
        hint={tr.t('staff.passphraseHint')}
        error={fieldErrors.passphrase}
      />
      <TextField
        label={tr.t('staff.repeat')}
        type="password"
        autoComplete="new-password"
        value={form.repeat}
        onChange={edit('repeat')}
        error={fieldErrors.repeat}
      />
      {doctor && <p className="field-hint">{tr.t('newVault.noPatients')}</p>}
      {generalError !== null && <ErrorLine text={generalError} />}
      <div className="row">
        <button type="button" className="btn" onClick={back} disabled={busy}>
          {doctor ? tr.t('newVault.back') : tr.t('common.cancel')}
        </button>
        <button type="submit" className="btn btn-primary" disabled={busy}>
          {doctor ? tr.t('newVault.create') : tr.t('staff.next')}
        </button>
      </div>
      {busy && <LoadingState label={tr.t('newVault.creating')} />}
    </form>
  );
}
